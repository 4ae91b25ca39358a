/*
 * Checks how settings text is applied over the build-time defaults: which lines are accepted,
 * which are reported and what the settings hold afterwards. The tests pass text straight to
 * ApplySettingsText, so none of them needs a linecheck.ini. Expected values are compared with a
 * fresh DefaultSettings() where the build decides them, so the tests hold for differently
 * configured builds.
 */
#include "common/settings.h"

#include <gtest/gtest.h>

namespace {

const char kDigest[] = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";

}  // namespace

TEST(Settings, ValidLinesOverrideTheDefaults) {
  Settings settings = DefaultSettings();
  // One line ends in CRLF and one has spaces around '=', so the comparisons below also prove that
  // both are trimmed from the stored values.
  std::string text = std::string("# comment\n; another\n\n") +
                     "test_server_url=http://127.0.0.1:8080\r\n"
                     "short_test_code = Z\n"
                     "followup_sha256=" +
                     kDigest +
                     "\n"
                     "probe_text=ABCDE\n"
                     "results_url=http://127.0.0.1:9000/raruzadizuvavavir.php\n";
  EXPECT_TRUE(ApplySettingsText(text, settings).empty());
  EXPECT_EQ(settings.testServerUrl, "http://127.0.0.1:8080");
  EXPECT_EQ(settings.shortTestCode, "Z");
  EXPECT_EQ(settings.followUpSha256, kDigest);
  EXPECT_EQ(settings.probeText, "ABCDE");
  EXPECT_EQ(settings.resultsUrl, "http://127.0.0.1:9000/raruzadizuvavavir.php");
}

TEST(Settings, AValueThatFailsItsFormKeepsTheDefaultAndNamesTheKey) {
  // The digest ending in 'G' has the full 64 characters, so only the hex check can refuse it;
  // "abc" is all hex and fails on length alone. No line here ends in '\n', so each also runs the
  // path for an unterminated last line.
  struct Case {
    const char* line;
    const char* key;
  } cases[] = {
      {"test_server_url=https://secure.example", "test_server_url"},
      {"test_server_url=http://host/", "test_server_url"},
      {"test_server_url=", "test_server_url"},
      {"short_test_code=ab", "short_test_code"},
      {"short_test_code=1", "short_test_code"},
      {"followup_sha256=abc", "followup_sha256"},
      {"followup_sha256=9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A0G",
       "followup_sha256"},
      {"probe_text=abcde", "probe_text"},
      {"probe_text=ABCD", "probe_text"},
      {"probe_text=ABCDEF", "probe_text"},
      {"results_url=ftp://x/raruzadizuvavavir.php", "results_url"},
      {"results_url=http://x/raruzadizuvavavir.php -O/etc/passwd", "results_url"},
      {"results_url=http://x/\"a", "results_url"},
      {"test_server_url=http://host\tx", "test_server_url"},
  };
  for (const Case& c : cases) {
    Settings settings = DefaultSettings();
    std::vector<BadSetting> bad = ApplySettingsText(c.line, settings);
    // ASSERT rather than EXPECT, because bad[0] below must not be read from an empty vector.
    ASSERT_EQ(bad.size(), 1u) << c.line;
    EXPECT_EQ(bad[0].key, c.key);
    EXPECT_TRUE(bad[0].knownKey) << c.line;
    // All five fields are compared, not just the one named, so a value stored in the wrong setting
    // shows up too.
    Settings defaults = DefaultSettings();
    EXPECT_EQ(settings.testServerUrl, defaults.testServerUrl) << c.line;
    EXPECT_EQ(settings.shortTestCode, defaults.shortTestCode) << c.line;
    EXPECT_EQ(settings.followUpSha256, defaults.followUpSha256) << c.line;
    EXPECT_EQ(settings.probeText, defaults.probeText) << c.line;
    EXPECT_EQ(settings.resultsUrl, defaults.resultsUrl) << c.line;
  }
}

TEST(Settings, AnEmptyDigestIsValidAndTheDefaultsHaveTheirForms) {
  Settings settings = DefaultSettings();
  // Starts from a non-empty value, so that the empty result must come from the line and not from a
  // default that is empty already.
  settings.followUpSha256.assign(1, 'x');
  EXPECT_TRUE(ApplySettingsText("followup_sha256=", settings).empty());
  EXPECT_EQ(settings.followUpSha256, "");

  Settings defaults = DefaultSettings();
  // The text is a copy of the defaults, so applying it back to the same object is sound.
  std::string asText =
      "test_server_url=" + defaults.testServerUrl + "\nshort_test_code=" + defaults.shortTestCode +
      "\nfollowup_sha256=" + defaults.followUpSha256 + "\nprobe_text=" + defaults.probeText +
      "\nresults_url=" + defaults.resultsUrl;
  EXPECT_TRUE(ApplySettingsText(asText, defaults).empty())
      << "build defaults must pass their own forms";
}

TEST(Settings, ALeadingByteOrderMarkIsSkipped) {
  Settings settings = DefaultSettings();
  // If the mark were kept, the first key would be "\xEF\xBB\xBFprobe_text", which matches nothing
  // and would be reported.
  EXPECT_TRUE(
      ApplySettingsText("\xEF\xBB\xBFprobe_text=ABCDE\r\nshort_test_code=Z\r\n", settings).empty());
  EXPECT_EQ(settings.probeText, "ABCDE");
  EXPECT_EQ(settings.shortTestCode, "Z");
}

TEST(Settings, UnknownKeysAndLinesWithoutEqualsAreNamed) {
  // Keys match case and all, so "Probe_Text" is unknown, and it is named without its leading
  // spaces. Forty x's without '=' are cut to 32. In the mixed case the valid probe_text line
  // between the bad ones is not named.
  struct Case {
    std::string text;
    std::vector<std::string> named;  // in file order
  } const cases[] = {
      {"test_sever_url=http://127.0.0.1:8080\n", {"test_sever_url"}},
      {"  Probe_Text = ABCDE\n", {"Probe_Text"}},
      {"no equals sign here\n", {"no equals sign here"}},
      {std::string(40, 'x') + "\n", {std::string(32, 'x')}},
      {"probe_text ABCDE\nprobe_text=ABCDE\nshort_test_code=ab\nextra=1\n",
       {"probe_text ABCDE", "short_test_code", "extra"}},
      // A mark anywhere but at the start is part of the key.
      {"probe_text=ABCDE\n\xEF\xBB\xBFshort_test_code=Z\n", {"\xEF\xBB\xBFshort_test_code"}},
      {"# test_sever_url=x\n; y\n\n   \n", {}},
  };
  for (const Case& c : cases) {
    Settings settings = DefaultSettings();
    std::vector<std::string> named;
    for (const BadSetting& bad : ApplySettingsText(c.text, settings)) named.push_back(bad.key);
    EXPECT_EQ(named, c.named) << c.text;
  }
  // Only probe_text is a real key with a bad value; the misspelt key and the line without '=' both
  // report false.
  Settings settings = DefaultSettings();
  std::vector<BadSetting> bad = ApplySettingsText("typo=1\nno equals\nprobe_text=x\n", settings);
  ASSERT_EQ(bad.size(), 3u);
  EXPECT_FALSE(bad[0].knownKey);
  EXPECT_FALSE(bad[1].knownKey);
  EXPECT_TRUE(bad[2].knownKey);
}
