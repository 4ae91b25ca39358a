#include "controller/url_encoding.h"

#include <gtest/gtest.h>

TEST(PercentEncode, TypedTextCannotBreakTheRequest) {
  struct Case {
    std::string text;
    const char* expected;
  } cases[] = {
      {" 90", "%2090"},
      {"60&x=1", "60%26x%3D1"},
      {"$3C", "%243C"},
      {"abc", "abc"},
      {"60", "60"},
      {"a-b._~", "a-b._~"},
      {"5\r\nHost: evil", "5%0D%0AHost%3A%20evil"},
      {std::string("5\0x", 3), "5%00x"},
      {"\xe9", "%E9"},
  };
  for (const Case& c : cases) EXPECT_EQ(PercentEncode(c.text), c.expected);
}
