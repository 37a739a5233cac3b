#include "input/event.hpp"

#include <gtest/gtest.h>

namespace zelk::input {
namespace {

TEST(InputEventParse, AcceptsEachVariant) {
  struct Case {
    const char* text;
    InputEvent expected;
  };
  const Case cases[] = {
      {R"({"t":"mm","x":1,"y":0})", MouseMove{1, 0}},
      {R"({"x":0.25,"t":"mm","y":-3.5e0})", MouseMove{0.25, -3.5}},
      {R"({"t":"mb","b":0,"down":true})", MouseButton{0, true, std::nullopt, std::nullopt}},
      {R"({"t":"mb","b":255,"down":false,"x":0.5})", MouseButton{255, false, 0.5, std::nullopt}},
      {R"({"t":"mb","b":2,"down":true,"x":null,"y":1})", MouseButton{2, true, std::nullopt, 1.0}},
      {R"({"t":"mb","b":1,"down":true,"x":0.1,"y":0.9})", MouseButton{1, true, 0.1, 0.9}},
      {R"({"t":"wh","dx":0,"dy":-120})", Wheel{0, -120}},
      {R"({"t":"wh","dx":-2147483648,"dy":2147483647})", Wheel{INT32_MIN, INT32_MAX}},
      {R"({"t":"key","hid":4,"down":true,"extra":1})", Key{4, true}},
      {R"({"t":"key","hid":4294967295,"down":false})", Key{4294967295u, false}},
      {R"({"t":"text","s":"Ab€😀\r\n"})", Text{"Ab€😀\r\n"}},
      {R"({"t":"text","s":""})", Text{""}},
      {R"({"t":"release_all","x":"anything","b":1.5})", ReleaseAll{}},
  };
  for (const Case& c : cases) {
    auto e = parse_event(std::string_view(c.text));
    ASSERT_TRUE(e.has_value()) << c.text;
    EXPECT_EQ(*e, c.expected) << c.text;
  }
}

TEST(InputEventParse, RefusesBrokenMessages) {
  const char* cases[] = {
      // not an event at all
      "", "[]", "\"mm\"", "{}", "not json", R"({"t":1})", R"({"t":"MM","x":0,"y":0})",
      R"({"t":"KEY","hid":4,"down":true})", R"({"t":" mm","x":0,"y":0})", R"({"t":"unknown"})",
      // positions
      R"({"t":"mm","x":0.5})", R"({"t":"mm","x":"0.5","y":0})", R"({"t":"mm","x":null,"y":0})",
      R"({"t":"mb","b":0,"down":true,"x":"1"})", R"({"t":"mb","b":0,"down":true,"y":false})",
      // integers: fractions, exponents, strings and values out of range
      R"({"t":"mb","b":256,"down":true})", R"({"t":"mb","b":-1,"down":true})", R"({"t":"mb","b":1.0,"down":true})",
      R"({"t":"mb","down":true})", R"({"t":"mb","b":0})", R"({"t":"mb","b":0,"down":1})",
      R"({"t":"wh","dx":0,"dy":1.5})", R"({"t":"wh","dx":0,"dy":1e2})", R"({"t":"wh","dx":0})",
      R"({"t":"wh","dx":2147483648,"dy":0})", R"({"t":"wh","dx":0,"dy":-2147483649})",
      R"({"t":"wh","dx":"1","dy":0})", R"({"t":"key","hid":4294967296,"down":true})",
      R"({"t":"key","hid":-4,"down":true})", R"({"t":"key","hid":4.0,"down":true})",
      R"({"t":"key","hid":4,"down":"true"})", R"({"t":"key","down":true})",
      R"({"t":"key","hid":18446744073709551616,"down":true})",
      // text
      R"({"t":"text"})", R"({"t":"text","s":5})", R"({"t":"text","s":null})",
  };
  for (const char* c : cases) EXPECT_FALSE(parse_event(std::string_view(c)).has_value()) << c;
}

}  // namespace
}  // namespace zelk::input
