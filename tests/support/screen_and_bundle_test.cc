// The test support's pictures and bundle folders: what the Wine screen test
// counts in a picture, and a customer's folder laid out from a folder of
// programs.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/program_runner_posix.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/virtual_screen_posix.h"
#include "tests/support/windows_bundle_posix.h"

using namespace testsupport;

namespace fs = std::filesystem;

namespace {

TEST(PictureTest, ColoursAreCountedAsDrawn) {
  std::vector<std::string> missing = MissingScreenTools();
  // Only convert matters here, so a machine without Xvfb, xdotool or xwd still runs this test.
  if (std::find(missing.begin(), missing.end(), "convert") != missing.end()) {
    GTEST_SKIP() << "no ImageMagick convert (scripts/install-deps.sh test installs it)";
  }
  ScratchDirectory scratch("lc_picture_test_");
  // A 4 by 2 picture with a comment, as xwd leaves a window's name in it:
  // black, yellow, yellow, green / red, black, black, black.
  const fs::path ppm = scratch.path / "drawn.ppm";
  // Eight pixels of three bytes each, row by row from the top left: 4 x 2 x 3 = 24 bytes.
  const unsigned char pixels[] = {0,   0, 0, 255, 255, 0, 255, 255, 0, 0, 255, 0,
                                  255, 0, 0, 0,   0,   0, 0,   0,   0, 0, 0,   0};
  // The length is passed explicitly because the first pixel is black: built from the pointer
  // alone, the string would end at that zero byte.
  WriteFile(ppm, "P6\n# Ostra Revod Over Ovev 1.0\n4 2\n255\n" +
                     std::string(reinterpret_cast<const char*>(pixels), sizeof pixels));
  const fs::path png = scratch.path / "drawn.png";
  ASSERT_EQ(RunCommand({"convert", ppm.string(), png.string()}), 0);

  Picture picture = ReadPicture(png);
  ASSERT_EQ(picture.width, 4);
  ASSERT_EQ(picture.height, 2);
  EXPECT_EQ(DistinctColours(picture), 4u);
  struct Case {
    int red, green, blue;
    size_t count;
  } cases[] = {{255, 255, 0, 2}, {0, 255, 0, 1}, {255, 0, 0, 1}, {0, 0, 0, 4}, {0, 0, 255, 0}};
  // The first four counts add up to 2 + 1 + 1 + 4 = 8, so each pixel of the picture is accounted
  // for; blue checks that an absent colour gives 0.
  for (const Case& c : cases) {
    EXPECT_EQ(PixelsOfColour(picture, c.red, c.green, c.blue), c.count)
        << c.red << "," << c.green << "," << c.blue;
  }
  EXPECT_EQ(ReadPicture(scratch.path / "none.png").width, 0) << "a missing file is no picture";
}

TEST(BundleFolderTest, LaidOutFromAFolderOfPrograms) {
  ScratchDirectory scratch("lc_bundle_test_");
  const fs::path programs = scratch.path / "linecheck-1.0";
  fs::create_directories(programs);
  // Each program gets its own name as content, so the comparison further down would notice a file
  // copied under another's name. Leaving out wget.exe makes it the one entry the first call must
  // report.
  for (const std::string& name : kBundlePrograms) {
    if (name != "wget.exe") WriteFile(programs / name, "program " + name);
  }
  const fs::path folder = scratch.path / "customer";
  EXPECT_EQ(LayOutBundleFolder(programs, folder), std::vector<std::string>{"wget.exe"});
  EXPECT_FALSE(fs::exists(folder)) << "an incomplete folder is not laid out";

  WriteFile(programs / "wget.exe", "program wget.exe");
  WriteFile(programs / "README.txt", "not a program");
  // The same target folder is used again, which works only because the failed call left nothing
  // behind. An empty list means that no program was missing.
  EXPECT_EQ(LayOutBundleFolder(programs, folder), std::vector<std::string>{});
  for (const std::string& name : kBundlePrograms) {
    EXPECT_EQ(ReadFile(folder / name), "program " + name);
  }
  EXPECT_FALSE(fs::exists(folder / "README.txt"));
}

}  // namespace
