#include "zelk/text.hpp"

#include <gtest/gtest.h>

namespace zelk::text {
namespace {

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(valid_utf8("plain \xc3\xbc \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd"));
  for (std::string_view bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\x80"}) {
    EXPECT_FALSE(valid_utf8(bad));
  }
}

TEST(Text, TrimAndCount) {
  EXPECT_EQ(trim("\xc2\xa0 a b\t\xe3\x80\x80"), "a b");
  EXPECT_EQ(trim(" \n "), "");
  EXPECT_EQ(count_chars("\xc3\xbc\xc3\xbc" "a"), 3u);
  EXPECT_EQ(from_u32(to_u32("\xf0\x9f\x98\x80x")), "\xf0\x9f\x98\x80x");
  EXPECT_EQ(ascii_upper("ab:\xc3\xbc"), "AB:\xc3\xbc");
  EXPECT_EQ(ascii_lower("AB:\xc3\x9c"), "ab:\xc3\x9c");
}

}  // namespace
}  // namespace zelk::text
