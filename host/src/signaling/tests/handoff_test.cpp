#include "signaling/handoff.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"

namespace zelk::signaling {
namespace {

namespace asio = boost::asio;

struct IceCase {
  const char* ice;  // the "ice" value as JSON text; nullptr: the key is missing
  std::size_t servers;
  const char* first_user;
};

TEST(Handoff, IceListIsReadAllOrNothing) {
  const IceCase cases[] = {
      {nullptr, 0, ""},
      {R"([{"urls":["stun:a"],"extra":1}])", 1, ""},
      {R"([{"urls":["turn:a","turn:b"],"username":"u","credential":"c"},{"urls":[]}])", 2, "u"},
      {R"([{"urls":["stun:a"]},{"username":"u"}])", 0, ""},   // second without urls
      {R"([{"urls":"stun:a"}])", 0, ""},                      // a single text is not a list
      {R"([{"urls":["stun:a",5]}])", 0, ""},
      {R"([{"urls":["stun:a"],"username":null}])", 0, ""},
      {R"([{"urls":["stun:a"],"credential":7}])", 0, ""},
      {R"({"urls":["stun:a"]})", 0, ""},
      {R"(["stun:a"])", 0, ""},
      {R"([])", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ice ? c.ice : "(missing)");
    Json j = c.ice ? Json::parse(c.ice) : Json();
    auto list = protocol::read_ice_servers(c.ice ? &j : nullptr);
    ASSERT_EQ(list.size(), c.servers);
    if (!list.empty()) {
      EXPECT_EQ(list[0].username, c.first_user);
      EXPECT_FALSE(list[0].urls.empty());
    }
  }
  Json full = Json::parse(R"([{"urls":["turn:x:3478?transport=udp"],"username":"user","credential":"pw"}])");
  auto list = protocol::read_ice_servers(&full);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].urls, std::vector<std::string>{"turn:x:3478?transport=udp"});
  EXPECT_EQ(list[0].credential, "pw");
}

TEST(Handoff, ViewerAddressIsAPlainAddressOrNothing) {
  const std::pair<Json, const char*> cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"::1", "::1"},
      {"2001:db8::5", "2001:db8::5"},
      {"203.0.113.7:5000", nullptr},
      {"[::1]", nullptr},
      {"[::1]:80", nullptr},
      {"fe80::1%eth0", nullptr},
      {"example.com", nullptr},
      {"", nullptr},
      {42, nullptr},
      {nullptr, nullptr},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.dump());
    auto ip = parse_viewer_ip(&value);
    if (!expected) {
      EXPECT_FALSE(ip);
    } else {
      ASSERT_TRUE(ip);
      EXPECT_EQ(ip->to_string(), expected);
    }
  }
  EXPECT_FALSE(parse_viewer_ip(nullptr));
  Json v6 = "::1";
  EXPECT_TRUE(parse_viewer_ip(&v6)->is_v6());
}

TEST(Handoff, ForwardOutgoingWrapsEveryValueUntilTheSessionLetsGo) {
  rt::Runtime rt(2);
  auto [tx, rx] = rt::make_async_channel<Json>(rt.executor());
  std::vector<std::string> sent;
  bool accept = true;
  SendQueue send = [&](Json v) {
    sent.push_back(json::dump(v));
    return accept;
  };
  tx.try_send(Json{{"type", "bye"}, {"reason", "busy"}});
  tx.try_send(Json(7));
  tx.try_send(Json{{"type", "answer"}, {"sdp", "x"}});
  auto done = asio::co_spawn(rt.executor(), forward_outgoing("s-1", std::move(rx), send), asio::use_future);
  tx.reset();  // the session has finished with its outbound queue
  done.get();
  EXPECT_EQ(sent, (std::vector<std::string>{
                      R"({"data":{"reason":"busy","type":"bye"},"sid":"s-1","t":"signal"})",
                      R"({"data":7,"sid":"s-1","t":"signal"})",
                      R"({"data":{"sdp":"x","type":"answer"},"sid":"s-1","t":"signal"})",
                  }));
}

}  // namespace
}  // namespace zelk::signaling
