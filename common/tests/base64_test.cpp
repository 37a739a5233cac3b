#include "zelk/base64.hpp"

#include <gtest/gtest.h>

namespace zelk::base64 {
namespace {

TEST(Base64, RoundTripsEveryLengthRemainder) {
  const struct { std::string_view raw, text; } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}, {"\xfb\xef", "++8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.raw), c.text);
    auto d = decode(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(std::string(d->begin(), d->end()), c.raw);
  }
}

TEST(Base64, RefusesEverythingButTheCanonicalForm) {
  for (std::string_view bad : {"Zg", "Zg=", "Zm8", "Zh==", "Zm9=", "Zg==Zg==", "Z===", "====", "Zm9v\n",
                               " Zm9v", "Zm-v", "Zm_v", "Zm9v====", "=Zm9"}) {
    EXPECT_FALSE(decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace zelk::base64
