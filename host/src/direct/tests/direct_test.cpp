#include "direct/server.hpp"

#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "conn/tests/clients.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "session/tests/fake_admission.hpp"
#include "state/tests/test_state.hpp"
#include "zelk/testing/ws_client.hpp"

namespace zelk::direct {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::WsClient;

const std::string kStoredPage = "<!doctype html>\r\n<script>const MODE = '__ZELK_MODE__';</script>\r\n<p>ç</p>\r\n";

struct DirectLog : testing::LogCapture {
  DirectLog() : testing::LogCapture("zelk_host::direct") {}
};

struct DirectHost {
  DirectLog log;
  testing::TempDir dir;
  int port = testing::free_port();
  state::AppStateHandle app;
  testing::FakeAdmission admission;
  rt::Runtime rt{3};
  std::future<void> served;

  explicit DirectHost(bool enabled = true) {
    app = testing::make_state(dir.path(), [&](state::Config& c) {
      c.direct_enabled = enabled;
      c.direct_port = static_cast<std::uint16_t>(port);
    });
    Deps deps;
    deps.admit = admission.admit();
    deps.page = [] { return std::string_view(kStoredPage); };
    deps.listen_address = "127.0.0.1";
    served = asio::co_spawn(rt.executor(), serve(app, std::move(deps)), asio::use_future);
  }
  ~DirectHost() { rt.shutdown(); }

  bool listening() {
    asio::io_context io;
    tcp::socket s(io);
    beast::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
    return !ec;
  }
  std::string hello(int udp_port) const {
    return R"({"host":"TESTPC","type":"hello","udp_port":)" + std::to_string(udp_port) + R"(,"version":"1.0.3"})";
  }
};

http::response<http::string_body> get(int port, http::verb method, const std::string& target, bool upgrade_headers = false) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1");
  if (upgrade_headers) req.set(http::field::connection, "keep-alive");
  req.prepare_payload();
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  return res;
}

// True when the connection ended without the host's close frame (end of stream or reset).
bool ended_without_close_frame(const WsClient& c) {
  return c.error() && c.error() != beast::websocket::error::closed && c.error() != asio::error::timed_out;
}

TEST(DirectServer, ServesThePageInDirectModeAndNothingElse) {
  DirectHost host;
  ASSERT_TRUE(testing::eventually([&] { return host.listening(); }));
  auto page = get(host.port, http::verb::get, "/");
  EXPECT_EQ(page.result_int(), 200u);
  EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(page.body(), "<!doctype html>\r\n<script>const MODE = 'direct';</script>\r\n<p>ç</p>\r\n");
  EXPECT_EQ(get(host.port, http::verb::get, "/index.html").result_int(), 404u);
  EXPECT_EQ(get(host.port, http::verb::post, "/").result_int(), 405u);
  EXPECT_EQ(get(host.port, http::verb::get, "/ws").result_int(), 400u);  // not an upgrade
  EXPECT_EQ(host.log.lines(), std::vector<std::string>{"INFO doğrudan bağlantı dinleniyor: TCP/UDP " + std::to_string(host.port)});
  EXPECT_EQ(viewer_page("__ZELK_MODE__ __ZELK_MODE__"), "direct direct");
}

TEST(DirectServer, GreetsAdmitsRelaysAndTurnsASecondViewerAway) {
  DirectHost host;
  ASSERT_TRUE(testing::eventually([&] { return host.listening(); }));

  WsClient first(host.port);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.recv(), host.hello(host.port));
  ASSERT_TRUE(host.admission.wait([](auto& r, auto&, int) { return r.size() == 1; }));
  auto req = host.admission.requests()[0];
  EXPECT_TRUE(std::regex_match(req.sid, std::regex("direct-[A-Za-z0-9]{8}"))) << req.sid;
  EXPECT_EQ(req.via, "direct");
  EXPECT_EQ(req.remote, "127.0.0.1");
  EXPECT_TRUE(req.ice.empty());
  EXPECT_EQ(req.udp_bind, "0.0.0.0:" + std::to_string(host.port));
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(host.app->active_session_lock);
    return host.app->active_session.has_value();
  }));
  {
    std::lock_guard lock(host.app->active_session_lock);
    EXPECT_EQ(host.app->active_session->sid, req.sid);
    EXPECT_EQ(host.app->active_session->via, "direct");
  }

  // Not JSON and binary frames are dropped, any JSON value goes on unchanged.
  first.send_text("not json");
  first.send_binary("\x01\x02");
  first.send_text("[1,\"a\"]");
  first.send_json({{"type", "offer"}, {"sdp", "v=0"}});
  EXPECT_EQ(first.recv(), R"({"sdp":"answer-to-)" + req.sid + R"(","type":"answer"})");
  first.send_json({{"type", "candidate"}, {"candidate", {{"candidate", "c"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}}});
  EXPECT_EQ(first.recv(), R"({"candidate":{"candidate":"c","sdpMLineIndex":0,"sdpMid":"0"},"type":"candidate"})");

  // A second viewer: greeting, busy bye, then the connection ends without a close frame.
  WsClient second(host.port);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.recv(), host.hello(host.port));
  EXPECT_EQ(second.recv(), R"({"reason":"busy","type":"bye"})");
  EXPECT_FALSE(second.recv());
  EXPECT_TRUE(ended_without_close_frame(second)) << second.error().message();

  // The first session is undisturbed and ends on the viewer's bye with the final bye.
  first.send_json({{"type", "bye"}});
  EXPECT_EQ(first.recv(), R"({"type":"bye"})");
  EXPECT_FALSE(first.recv());
  EXPECT_TRUE(ended_without_close_frame(first)) << first.error().message();
  auto inbound = host.admission.inbound();
  std::vector<std::string> first_seen;
  for (const auto& [sid, text] : inbound)
    if (sid == req.sid) first_seen.push_back(text);
  EXPECT_EQ(first_seen, (std::vector<std::string>{R"([1,"a"])", R"({"sdp":"v=0","type":"offer"})",
                                                  R"({"candidate":{"candidate":"c","sdpMLineIndex":0,"sdpMid":"0"},"type":"candidate"})",
                                                  R"({"type":"bye"})"}));

  // A port changed after start: the listener stays, new sockets carry the new number.
  ASSERT_TRUE(host.app->update_config([](state::Config& c) { c.direct_port = 40123; }));
  WsClient third(host.port);
  EXPECT_EQ(third.recv(), host.hello(40123));
  ASSERT_TRUE(host.admission.wait([](auto& r, auto&, int) { return r.size() == 3; }));
  EXPECT_EQ(host.admission.requests()[2].udp_bind, "0.0.0.0:40123");
}

TEST(DirectServer, ViewerLeavingOrOverflowingClosesTheInboundQueue) {
  const std::function<void(WsClient&)> leave[] = {
      [](WsClient& v) { v.close_tcp(); },
      [](WsClient& v) {
        // Before its offer a socket gets a small limit: over it, the WebSocket layer closes with 1009
        // and the reader ends.
        v.send_text(std::string((256u << 10) + 1, 'a'));
        EXPECT_FALSE(v.recv());
        EXPECT_EQ(v.error(), beast::websocket::error::closed) << v.error().message();
        EXPECT_EQ(v.close_code(), 1009);
      },
      [](WsClient& v) {
        // Once it has offered, a message may be as large as 64 MiB, and one announced beyond that closes
        // with 1009 on its header. (A viewer that wrote the whole 64 MiB before reading would see the close
        // only if the host drained it all within its closing time, which a busy machine does not promise.)
        v.send_json({{"type", "offer"}, {"sdp", "v=0"}});
        EXPECT_TRUE(v.recv());  // the fake session's answer
        v.send_text(R"({"type":"x","pad":")" + std::string(1u << 20, 'a') + "\"}");
        v.send_frame_header((64u << 20) + 1);
        EXPECT_FALSE(v.recv());
        EXPECT_EQ(v.error(), beast::websocket::error::closed) << v.error().message();
        EXPECT_EQ(v.close_code(), 1009);
      },
  };
  for (const auto& how : leave) {
    DirectHost host;
    ASSERT_TRUE(testing::eventually([&] { return host.listening(); }));
    WsClient viewer(host.port);
    ASSERT_TRUE(viewer.recv());
    ASSERT_TRUE(host.admission.wait([](auto& r, auto&, int) { return r.size() == 1; }));
    how(viewer);
    ASSERT_TRUE(host.admission.wait([](auto&, auto& in, int finished) { return finished == 1; }));
    auto inbound = host.admission.inbound();
    EXPECT_EQ(inbound.back().second, "<end>");
    // What was taken before the end: the offer and the 1 MiB message, when sent.
    EXPECT_TRUE(inbound.size() == 1 || (inbound.size() == 3 && inbound[1].second.size() > (1u << 20)));
    std::lock_guard lock(host.app->active_session_lock);
    EXPECT_FALSE(host.app->active_session);
  }
}

// HEAD is answered like GET without the body; requests over the limits get their client error, not a
// reset, and the server goes on serving.
TEST(DirectServer, HeadAndOversizedRequests) {
  DirectHost host;
  ASSERT_TRUE(testing::eventually([&] { return host.listening(); }));
  const std::string page_length = "Content-Length: " + std::to_string(viewer_page(kStoredPage).size()) + "\r\n";
  const std::string big_trailer = "X-Big: " + std::string(70000, 'a') + "\r\n\r\n";
  const struct {
    const char* name;
    std::string request;
    unsigned status;
  } cases[] = {
      {"HEAD /", "HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200},
      {"HEAD elsewhere", "HEAD /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404},
      {"path", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"header", "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(20000, 'a') + "\r\n\r\n", 431},
      {"body", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'a'), 413},
      {"chunked body", "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n20000\r\n" + std::string(0x20000, 'a'),
       413},
      // Beast throws from its parser on a trailer field over 64 KiB.
      {"trailer", "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" + big_trailer, 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = conn::testing::exchange(host.port, c.request);
    EXPECT_EQ(a.status, c.status) << a.raw.substr(0, 200);
    EXPECT_TRUE(a.closed);
    if (std::string_view(c.name).starts_with("HEAD")) {
      EXPECT_TRUE(a.raw.ends_with("\r\n\r\n")) << "a body after the header";
      if (c.status == 200) {
        EXPECT_NE(a.raw.find(page_length), std::string::npos) << a.raw;
      }
    }
  }
  EXPECT_EQ(get(host.port, http::verb::get, "/").result_int(), 200u);
}

// Many idle connections, with the usual limit of 1,024 open files: the oldest idle ones make room, and
// the page is still served.
TEST(DirectServer, IdleCrowdDoesNotStarveThePage) {
  DirectHost host;
  ASSERT_TRUE(testing::eventually([&] { return host.listening(); }));
  conn::testing::IdleCrowd crowd(host.port, 1100);
  ASSERT_EQ(crowd.opened(), 1100);
  conn::testing::FileLimit files(1024);
  auto a = conn::testing::exchange(host.port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 20s);
  EXPECT_EQ(a.status, 200u) << a.raw.substr(0, 200);
}

// A message nested past the JSON reader's limit is dropped like any text that is not JSON.
TEST(DirectServer, DeeplyNestedMessagesAreDropped) {
  DirectHost host;
  ASSERT_TRUE(testing::eventually([&] { return host.listening(); }));
  WsClient viewer(host.port);
  ASSERT_TRUE(viewer.recv());
  viewer.send_json({{"type", "offer"}, {"sdp", "v=0"}});
  ASSERT_TRUE(viewer.recv());
  viewer.send_text(R"({"type":"candidate","candidate":)" + std::string(100000, '[') + std::string(100000, ']') + "}");
  viewer.send_json({{"type", "bye"}});
  EXPECT_EQ(viewer.recv(), R"({"type":"bye"})");
  std::vector<std::string> seen;
  for (const auto& [sid, text] : host.admission.inbound()) seen.push_back(text);
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"sdp":"v=0","type":"offer"})", R"({"type":"bye"})"}));
}

TEST(DirectServer, DisabledListensOnNothingAndATakenPortIsLoggedOnce) {
  {
    DirectHost host(false);
    EXPECT_EQ(host.served.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(host.listening());
    EXPECT_TRUE(host.log.lines().empty());
  }
  asio::io_context io;
  const int port = testing::free_port();
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  DirectLog log;
  testing::TempDir dir;
  auto app = testing::make_state(dir.path(), [&](state::Config& c) { c.direct_port = static_cast<std::uint16_t>(port); });
  rt::Runtime rt(2);
  Deps deps;
  deps.listen_address = "127.0.0.1";
  auto served = asio::co_spawn(rt.executor(), serve(app, deps), asio::use_future);
  EXPECT_EQ(served.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR doğrudan bağlantı portu açılamadı (" + std::to_string(port) +
                                                  "): Address already in use"});
}

}  // namespace
}  // namespace zelk::direct
