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

TEST(Json, NestingIsLimitedWhateverTheReading) {
  auto nested = [](std::size_t levels, const char* open, const char* close) {
    std::string s;
    for (std::size_t i = 0; i < levels; ++i) s += open;
    s += "1";
    for (std::size_t i = 0; i < levels; ++i) s += close;
    return s;
  };
  for (auto [open, close] : {std::pair{"[", "]"}, std::pair{"{\"a\":", "}"}}) {
    EXPECT_TRUE(parse_strict(nested(kMaxDepth, open, close))) << open;
    EXPECT_TRUE(parse_strict_ordered(nested(kMaxDepth, open, close))) << open;
    for (std::size_t levels : {std::size_t(kMaxDepth) + 1, std::size_t(100000)}) {
      auto deep = parse_strict(nested(levels, open, close), DuplicateKeys::last_wins);
      ASSERT_FALSE(deep) << open << levels;
      EXPECT_NE(deep.error().message().find("nested deeper than 64"), std::string::npos) << deep.error().message();
      EXPECT_FALSE(parse_strict_ordered(nested(levels, open, close)));
    }
  }
  // Brackets that are never closed stop at the limit too, not at the end of the text.
  EXPECT_FALSE(parse_strict(std::string(32u << 20, '[')));
}

TEST(Json, LenientKeysKeepTheLastValue) {
  auto v = parse_strict(R"({"k":1,"o":{"k":2,"k":3},"k":4})", DuplicateKeys::last_wins);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(dump(*v), R"({"k":4,"o":{"k":3}})");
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
