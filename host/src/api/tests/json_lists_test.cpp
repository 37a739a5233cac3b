#include "api/json_lists.hpp"

#include <string>

#include <gtest/gtest.h>

namespace zelk::api {
namespace {

TEST(JsonLists, FormsAndOrder) {
  platform::MonitorInfo a{0, "\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true};
  platform::MonitorInfo b{1, "HDMI-1", -1920, -5, 1280, 1024, false};
  EXPECT_EQ(json::dump(monitors_to_json({})), "[]");
  EXPECT_EQ(json::dump(monitors_to_json({b, a})),
            R"([{"height":1024,"index":1,"left":-1920,"name":"HDMI-1","primary":false,"top":-5,"width":1280},)"
            R"({"height":1080,"index":0,"left":0,"name":"\\\\.\\DISPLAY1","primary":true,"top":0,"width":1920}])");
  struct A { std::string mac, ip, bcast; };
  EXPECT_EQ(json::dump(adapters_to_json(std::vector<A>{{"", "", ""}})), R"([{"bcast":"","ip":"","mac":""}])");
}

}  // namespace
}  // namespace zelk::api
