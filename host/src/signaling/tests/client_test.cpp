#include "signaling/client.hpp"

#include <atomic>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "session/tests/fake_admission.hpp"
#include "signaling/tests/fake_signal_server.hpp"
#include "state/tests/test_state.hpp"
#include "zelk/testing/ws_client.hpp"
#include "signaling/tls.hpp"

namespace zelk::signaling {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeAdmission;
using testing::FakeSignalServer;
using testing::eventually;

struct LogCapture : testing::LogCapture {
  LogCapture() : testing::LogCapture("zelk_host::signaling") {}
};

// Records the loop's waits and lets a test act at each; the real wait is a thousandth of the asked one.
struct SleepRecorder {
  std::mutex mutex;
  std::vector<long> waits;
  std::function<void(std::size_t)> at_wait;

  std::function<asio::awaitable<void>(Millis)> fn() {
    return [this](Millis d) -> asio::awaitable<void> {
      std::size_t index;
      {
        std::lock_guard lock(mutex);
        index = waits.size();
        waits.push_back(static_cast<long>(d.count()));
      }
      if (at_wait) at_wait(index);
      asio::steady_timer t(co_await asio::this_coro::executor, d / 1000 + 1ms);
      co_await t.async_wait(asio::use_awaitable);
    };
  }
  std::vector<long> copy() {
    std::lock_guard lock(mutex);
    return waits;
  }
};

struct Host {
  testing::TempDir dir;
  state::AppStateHandle app;
  FakeAdmission admission;
  SleepRecorder sleeps;
  Deps deps;
  rt::Runtime rt{3};

  explicit Host(const std::string& url, Timing timing = {}) {
    app = testing::make_state(dir.path(), [&](state::Config& c) { c.server_url = url; });
    deps.admit = admission.admit();
    deps.timing = std::move(timing);
    if (!deps.timing.sleep) deps.timing.sleep = sleeps.fn();
  }
  void start() { asio::co_spawn(rt.executor(), run(app, deps), asio::detached); }
  ~Host() { rt.shutdown(); }

  state::ServerStatus status() {
    std::shared_lock lock(app->server_status_lock);
    return app->server_status;
  }
  Json saved_config() {
    Json j = Json::parse(testing::read_file(dir.path() / "config.json"), nullptr, false);
    return j.is_object() ? j : Json::object();
  }
};

bool is_frame(const Json& e, int conn, const std::string& data) {
  return e.value("ev", "") == "frame" && e.value("conn", 0) == conn && e.value("data", "") == data;
}

const std::string kRegister = R"({"name":"TESTPC","platform":"windows","secret":"s3cret","t":"register","version":"1.0.3"})";
const std::string kPing = R"({"t":"ping"})";

TEST(SignalingClient, RegistersWithAMinimalHandshakeThenPingsOnTime) {
  FakeSignalServer server({"--register", "none"});
  Timing timing;
  timing.keepalive = 250ms;
  Host host(server.url() + "?v=2", timing);
  host.start();

  ASSERT_TRUE(eventually([&] { return server.text_frames(1).size() >= 4; }));
  auto frames = server.text_frames(1);
  EXPECT_EQ(frames[0], kRegister);
  EXPECT_EQ(frames[1], kPing);
  EXPECT_EQ(frames[2], kPing);
  EXPECT_EQ(frames[3], kPing);

  // The opening handshake: the URL's path and query, and only the headers the protocol requires.
  auto hs = server.wait_for([](const Json& e) { return e.value("ev", "") == "handshake"; });
  ASSERT_TRUE(hs);
  EXPECT_EQ((*hs)["url"], "/ws?v=2");
  std::set<std::string> names;
  for (const auto& h : (*hs)["headers"]) {
    std::string n = h[0].get<std::string>();
    for (auto& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    names.insert(n);
    if (n == "host") {
      EXPECT_EQ(h[1], "127.0.0.1:" + std::to_string(server.port()));
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{"connection", "host", "sec-websocket-key", "sec-websocket-version", "upgrade"}));

  // The first ping follows the register at once, the next ones every keep-alive period. The times are the
  // server's, and a frame reaches it late on a busy machine, never early: the gap between two arrivals says
  // nothing of the host's period. What holds is that the n-th ping cannot arrive before (n-1) periods after
  // the server saw the handshake, which came before the host could send anything.
  const double opened = (*hs)["at"].get<double>();
  std::vector<double> at;
  for (const auto& e : server.events())
    if (e.value("ev", "") == "frame" && e.value("conn", 0) == 1) at.push_back(e["at"].get<double>());
  ASSERT_GE(at.size(), 4u);
  const double period = 250.0;
  EXPECT_LT(at[1] - at[0], period);  // not held back a period
  for (int n : {1, 2, 3}) EXPECT_GE(at[n] - opened, (n - 1) * period) << "ping " << n;
  EXPECT_LT(at[3] - at[1], 4 * period);  // two more periods, not a longer one
  EXPECT_FALSE(host.status().server_connected);  // nothing registered yet
}

TEST(SignalingClient, BackOffDoublesToThirtySecondsAndRestartsAfterACleanClose) {
  FakeSignalServer server({"--mode", "refuse", "--register", "close"});
  LogCapture log;
  Host host(server.url());
  std::atomic<bool> done{false};
  state::ServerStatus after_clean_close;
  host.sleeps.at_wait = [&](std::size_t i) {
    if (i == 6) server.mode("normal");  // the next attempt registers, then the server closes cleanly
    if (i == 7) {
      after_clean_close = host.status();
      server.mode("refuse");
    }
    if (i == 8) done = true;
  };
  host.start();
  ASSERT_TRUE(eventually([&] { return done.load(); }, 15s));
  auto waits = host.sleeps.copy();
  ASSERT_GE(waits.size(), 9u);
  EXPECT_EQ(std::vector<long>(waits.begin(), waits.begin() + 9),
            (std::vector<long>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 1000, 2000}));
  EXPECT_EQ(after_clean_close.id, "123456789");
  EXPECT_FALSE(after_clean_close.server_error);
  EXPECT_FALSE(after_clean_close.server_connected);
  auto s = host.status();
  EXPECT_EQ(s.server_error, "Connection refused");
  EXPECT_EQ(s.id, "123456789");  // kept while the link is down
  auto lines = log.lines();
  EXPECT_GE(std::count(lines.begin(), lines.end(), "WARN sunucu bağlantısı: Connection refused"), 7);
}

TEST(SignalingClient, EmptyUrlPollsWithoutConnectingOrLogging) {
  LogCapture log;
  Host host("");
  std::atomic<int> polls{0};
  host.sleeps.at_wait = [&](std::size_t) { ++polls; };
  host.start();
  ASSERT_TRUE(eventually([&] { return polls.load() >= 3; }));
  auto waits = host.sleeps.copy();
  EXPECT_EQ(waits[0], 5000);
  EXPECT_EQ(waits[1], 5000);
  EXPECT_TRUE(log.lines().empty());
  auto s = host.status();
  EXPECT_FALSE(s.server_connected);
  EXPECT_FALSE(s.id);
  EXPECT_FALSE(s.server_error);
}

struct FailureCase {
  const char* mode;
  const char* scheme;
  const char* error;  // the stored server_error; nullptr: any non-empty text
};

TEST(SignalingClient, FailedConnectsEndWithTheirErrorAndTheConnectLimit) {
  const FailureCase cases[] = {
      {"hang", "ws", "bağlantı zaman aşımı"},
      {"hang", "wss", "bağlantı zaman aşımı"},
      {"no-upgrade", "ws", "The WebSocket handshake was declined by the remote peer"},
      {"drop", "ws", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.scheme);
    std::vector<std::string> args = {"--mode", c.mode};
    if (std::string(c.scheme) == "wss") args.push_back("--tls");
    FakeSignalServer server(args);
    LogCapture log;
    Timing timing;
    // Short only where it is what ends the connection: a loaded machine may take longer than this to
    // refuse or drop one.
    if (std::string(c.mode) == "hang") timing.connect_limit = 400ms;
    Host host(server.url(c.scheme), timing);
    std::atomic<bool> failed{false};
    std::chrono::steady_clock::time_point failed_at;
    host.sleeps.at_wait = [&](std::size_t i) {
      if (i == 0) {
        failed_at = std::chrono::steady_clock::now();
        failed = true;
      }
    };
    const auto started = std::chrono::steady_clock::now();
    host.start();
    ASSERT_TRUE(eventually([&] { return failed.load(); }));
    auto s = host.status();
    ASSERT_TRUE(s.server_error);
    if (c.error) {
      EXPECT_EQ(*s.server_error, c.error);
    } else {
      EXPECT_FALSE(s.server_error->empty());
    }
    EXPECT_FALSE(s.server_connected);
    if (std::string(c.mode) == "hang") {
      EXPECT_GE(failed_at - started, 380ms);
      EXPECT_TRUE(log.has("WARN sunucu bağlantısı: bağlantı zaman aşımı"));
    }
    if (std::string(c.mode) == "no-upgrade") {
      EXPECT_TRUE(log.has("WARN sunucu bağlantısı: " + std::string(c.error) + ": HTTP 200"));
    }
  }
}

#ifdef ZELK_TEST_HOOKS
TEST(SignalingClient, TlsTrustsOnlyBuiltInRootsAndChecksTheHostName) {
  EXPECT_GT(built_in_root_count(), 100);
  FakeSignalServer by_name({"--tls", "--tls-names", "localhost", "--register", "auto"});
  FakeSignalServer by_address({"--tls", "--tls-names", "127.0.0.1", "--register", "auto"});
  struct Case {
    FakeSignalServer* server;
    bool add_ca;
    const char* host;
    bool connects;
  } cases[] = {
      {&by_name, false, "localhost", false},  // the test CA is not a built-in root
      {&by_name, true, "localhost", true},
      {&by_name, true, "127.0.0.1", false},   // certificate names only "localhost"
      {&by_address, true, "127.0.0.1", true},  // an address URL is checked against the address entries
      {&by_address, true, "localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + (c.add_ca ? " with the test CA" : "") +
                 (c.server == &by_address ? ", address certificate" : ", name certificate"));
    clear_trusted_roots_for_tests();
    if (c.add_ca) add_trusted_root_for_tests(testing::read_file(c.server->ca_path()));
    Host host(c.server->url("wss", c.host));
    std::atomic<bool> waited{false};
    host.sleeps.at_wait = [&](std::size_t) { waited = true; };
    host.start();
    if (c.connects) {
      ASSERT_TRUE(eventually([&] { return host.status().server_connected; }));
      EXPECT_EQ(host.status().id, "123456789");
    } else {
      ASSERT_TRUE(eventually([&] { return waited.load(); }));
      auto s = host.status();
      ASSERT_TRUE(s.server_error);
      EXPECT_NE(s.server_error->find("certificate verify failed"), std::string::npos) << *s.server_error;
    }
  }
  clear_trusted_roots_for_tests();
}
#endif

TEST(SignalingClient, ServerMessagesUpdateTheStatusAndTheConfigurationFile) {
  FakeSignalServer server({"--register", "none"});
  LogCapture log;
  Timing timing;
  timing.keepalive = 60s;
  Host host(server.url(), timing);
  host.start();
  ASSERT_TRUE(server.wait_for([](const Json& e) { return is_frame(e, 1, kRegister); }));

  struct Step {
    const char* frame;
    std::function<bool(const state::ServerStatus&, const Json& config)> done;
    const char* log_line;  // nullptr: none expected for this step
  };
  const Step steps[] = {
      {R"({"id":"987654321","t":"registered"})",
       [](const auto& s, const Json& c) {
         return s.server_connected && s.id == "987654321" && !s.server_error && c.value("device_id", Json()) == "987654321";
       },
       "INFO sunucuya kayıt olundu, ID: 987654321"},
      {R"({"t":"error","message":42})",
       [](const auto& s, const Json&) { return s.server_error == "bilinmeyen hata" && s.server_connected; },
       "WARN sunucu hatası: bilinmeyen hata"},
      {R"({"message":"kota aşıldı","t":"error"})",
       [](const auto& s, const Json&) { return s.server_error == "kota aşıldı"; }, "WARN sunucu hatası: kota aşıldı"},
      // Junk is ignored and the link stays up: the "registered" after it still takes effect.
      {"not json", nullptr, nullptr},
      {"[1,2]", nullptr, nullptr},
      {R"({"t":5})", nullptr, nullptr},
      {R"({"t":"nope","sid":"x"})", nullptr, nullptr},
      {R"({"t":"signal","sid":"unknown","data":{}})", nullptr, nullptr},
      {R"({"t":"peer_left","sid":"unknown"})", nullptr, nullptr},
      {R"({"t":"incoming","sid":5})", nullptr, nullptr},
      {R"({"t":"registered","id":7})",
       [](const auto& s, const Json& c) {
         return s.server_connected && !s.id && !s.server_error && c.contains("device_id") && c["device_id"].is_null();
       },
       "INFO sunucuya kayıt olundu, ID: ?"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.frame);
    server.send_text("host", step.frame);
    if (!step.done) continue;
    EXPECT_TRUE(eventually([&] { return step.done(host.status(), host.saved_config()); }));
    EXPECT_TRUE(eventually([&] { return log.has(step.log_line); }));
  }
  server.command({{"cmd", "binary"}, {"conn", "host"}, {"b64", "AAEC"}});
  server.command({{"cmd", "wsping"}, {"conn", "host"}});
  ASSERT_TRUE(server.wait_for([](const Json& e) { return e.value("ev", "") == "pong"; }));
  EXPECT_TRUE(host.admission.requests().empty());
  // Nothing but the register and the first ping was ever written: junk earns no reply.
  EXPECT_EQ(server.text_frames(1), (std::vector<std::string>{kRegister, kPing}));
  // A clean close from the server: link down, ID kept, error unchanged.
  server.command({{"cmd", "close"}, {"conn", "host"}});
  ASSERT_TRUE(eventually([&] { return !host.status().server_connected; }));
  EXPECT_EQ(host.status().server_error, std::nullopt);
}

TEST(SignalingClient, ViewersArePairedThroughTheServerAndRelayedBothWays) {
  FakeSignalServer server;  // registers hosts as 123456789
  Host host(server.url());
  host.start();
  ASSERT_TRUE(eventually([&] { return host.status().server_connected; }));

  testing::WsClient viewer(server.port());
  ASSERT_TRUE(viewer.ok());
  viewer.send_json({{"t", "connect"}, {"target", "123456789"}});
  auto session = viewer.recv_json();
  ASSERT_TRUE(session);
  ASSERT_EQ((*session)["t"], "session");
  const std::string sid = (*session)["sid"];

  ASSERT_TRUE(host.admission.wait([](auto& r, auto&, int) { return r.size() == 1; }));
  auto req = host.admission.requests()[0];
  EXPECT_EQ(req.sid, sid);
  EXPECT_EQ(req.via, "server");
  EXPECT_EQ(req.remote, "127.0.0.1");
  ASSERT_EQ(req.ice.size(), 1u);
  EXPECT_EQ(req.ice[0].urls, std::vector<std::string>{"stun:stun.invalid:3478"});
  EXPECT_FALSE(req.udp_bind);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(host.app->active_session_lock);
    return host.app->active_session.has_value();
  }));
  {
    std::lock_guard lock(host.app->active_session_lock);
    EXPECT_EQ(host.app->active_session->via, "server");
    EXPECT_EQ(host.app->active_session->remote, "127.0.0.1");
  }

  viewer.send_json({{"t", "signal"}, {"sid", sid}, {"data", {{"type", "offer"}, {"sdp", "v=0"}}}});
  auto answer = viewer.recv_json();
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::dump(*answer), R"({"data":{"sdp":"answer-to-)" + sid + R"(","type":"answer"},"sid":")" + sid +
                                     R"(","t":"signal"})");
  // Byte for byte as the host wrote it, keys in byte order.
  EXPECT_TRUE(server.wait_for([&](const Json& e) {
    return e.value("ev", "") == "frame" &&
           e.value("data", "") == R"({"data":{"sdp":"answer-to-)" + sid + R"(","type":"answer"},"sid":")" + sid + R"(","t":"signal"})";
  }));
  // Whatever "data" holds reaches the session unchanged.
  viewer.send_json({{"t", "signal"}, {"sid", sid}, {"data", 5}});
  ASSERT_TRUE(host.admission.wait([](auto&, auto& in, int) { return in.size() == 2; }));
  EXPECT_EQ(host.admission.inbound()[1].second, "5");

  // A second viewer while the first session runs: admission's busy bye goes back through the server.
  testing::WsClient second(server.port());
  second.send_json({{"t", "connect"}, {"target", "123456789"}});
  auto second_session = second.recv_json();
  ASSERT_TRUE(second_session);
  const std::string sid2 = (*second_session)["sid"];
  auto busy = second.recv_json();
  ASSERT_TRUE(busy);
  EXPECT_EQ(json::dump(*busy), R"({"data":{"reason":"busy","type":"bye"},"sid":")" + sid2 + R"(","t":"signal"})");

  // The viewer leaves: the session reads a bye and the end of its road, and its final bye goes out.
  viewer.send_json({{"t", "leave"}});
  ASSERT_TRUE(host.admission.wait([](auto&, auto&, int finished) { return finished == 1; }));
  EXPECT_EQ(host.admission.inbound().back(), (std::pair<std::string, std::string>{sid, R"({"type":"bye"})"}));
  EXPECT_TRUE(server.wait_for([&](const Json& e) {
    return e.value("ev", "") == "frame" && e.value("data", "") == R"({"data":{"type":"bye"},"sid":")" + sid + R"(","t":"signal"})";
  }));
  std::lock_guard lock(host.app->active_session_lock);
  EXPECT_FALSE(host.app->active_session);
}

TEST(SignalingClient, RoutesEndWithReplacementAndWithTheLinkButSessionsMayOutliveIt) {
  FakeSignalServer server;
  LogCapture log;
  Host host(server.url());
  host.admission.survive_road_loss = true;
  host.start();
  ASSERT_TRUE(eventually([&] { return host.status().server_connected; }));

  // Same sid twice: the first session's inbound queue ends, the second request reaches admission.
  server.send_json("host", {{"t", "incoming"}, {"sid", "dup"}, {"ip", "10.1.2.3:99"}, {"ice", {{{"urls", "stun:x"}}}}});
  ASSERT_TRUE(host.admission.wait([](auto& r, auto&, int) { return r.size() == 1; }));
  server.send_json("host", {{"t", "incoming"}, {"sid", "dup"}, {"ip", "::1"}});
  ASSERT_TRUE(host.admission.wait([](auto& r, auto& in, int) { return r.size() == 2 && !in.empty(); }));
  auto reqs = host.admission.requests();
  EXPECT_FALSE(reqs[0].remote);   // an address with a port is no address
  EXPECT_TRUE(reqs[0].ice.empty());  // "urls" as one text makes the list unreadable
  EXPECT_EQ(reqs[1].remote, "::1");
  EXPECT_EQ(host.admission.inbound()[0], (std::pair<std::string, std::string>{"dup", "<end>"}));

  // The link drops while that (authenticated-like) session runs: it goes on; after the reconnect its
  // sid has no route, so signals for it are ignored.
  const int first_conn = 1;
  server.command({{"cmd", "drop"}, {"conn", first_conn}});
  // The error status lasts only until the quick reconnect registers again, so the log line is what
  // shows that the drop was seen.
  ASSERT_TRUE(eventually([&] {
    const auto lines = log.lines();
    return std::any_of(lines.begin(), lines.end(),
                       [](const std::string& l) { return l.starts_with("WARN sunucu bağlantısı: "); });
  }));
  ASSERT_TRUE(server.wait_for([](const Json& e) { return e.value("ev", "") == "registered" && e.value("conn", 0) == 2; }));
  ASSERT_TRUE(eventually([&] { return host.status().server_connected; }));
  const auto seen = host.admission.inbound().size();
  server.send_json("host", {{"t", "signal"}, {"sid", "dup"}, {"data", {{"type", "candidate"}}}});
  server.send_json("host", {{"t", "registered"}, {"id", "555"}});
  ASSERT_TRUE(eventually([&] { return host.status().id == "555"; }));
  EXPECT_EQ(host.admission.inbound().size(), seen);
  {
    std::lock_guard lock(host.app->active_session_lock);
    ASSERT_TRUE(host.app->active_session);
    host.app->active_session->close.send(true);
  }
  ASSERT_TRUE(host.admission.wait([](auto&, auto&, int finished) { return finished >= 1; }));
  // Its final bye has no connection to go to.
  std::this_thread::sleep_for(100ms);
  for (const auto& f : server.text_frames(2)) EXPECT_EQ(f.find("\"sid\":\"dup\""), std::string::npos) << f;
}

}  // namespace
}  // namespace zelk::signaling
