#include "zelk/json.hpp"

#include <gtest/gtest.h>

namespace zelk::json {
namespace {

TEST(Json, StrictReaderRefusesDuplicatesBomAndTrailingText) {
  EXPECT_TRUE(parse_strict(" {\"a\":1,\"b\":{\"a\":2}} \r\n\t"));
  EXPECT_TRUE(parse_strict("[{\"a\":1},{\"a\":1}]"));  // the same key in two objects is fine
  for (std::string_view bad : {"{\"a\":1,\"a\":1}", "{\"x\":{\"b\":1,\"b\":2}}", "\xEF\xBB\xBF{}", "{} x", "{",
                               "", "{\"a\":\"\xff\"}", "{'a':1}"}) {
    EXPECT_FALSE(parse_strict(bad)) << bad;
  }
  auto dup = parse_strict("{\"k\":1,\"k\":2}");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message().find("duplicate key"), std::string::npos);
}

TEST(Json, CompactDumpOrdersKeysByByte) {
  Json j = {{"t", "x"}, {"B", 1}, {"a", nullptr}, {"\xc3\xbc", true}};
  EXPECT_EQ(dump(j), "{\"B\":1,\"a\":null,\"t\":\"x\",\"\xc3\xbc\":true}");
  EXPECT_EQ(dump(Json("a/b\"\\\x01\n")), "\"a/b\\\"\\\\\\u0001\\n\"");
}

TEST(Json, IntegersOnlyWhenWholeLiterals) {
  const struct { const char* text; std::optional<std::uint64_t> u; std::optional<std::int64_t> i; } cases[] = {
      {"5", 5, 5}, {"-5", std::nullopt, -5}, {"5.0", std::nullopt, std::nullopt},
      {"5e0", std::nullopt, std::nullopt}, {"\"5\"", std::nullopt, std::nullopt},
      {"18446744073709551615", 18446744073709551615ull, std::nullopt}, {"true", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = parse_strict(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(as_uint(*v), c.u) << c.text;
    EXPECT_EQ(as_int(*v), c.i) << c.text;
  }
}

}  // namespace
}  // namespace zelk::json
