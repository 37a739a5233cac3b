#include "api/server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "conn/tests/clients.hpp"
#include "runtime/runtime.hpp"
#include "state/tests/test_state.hpp"
#include "zelk/base64.hpp"
#include "zelk/cat.hpp"

extern char** environ;

namespace zelk::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

const std::string kToken = "TokenTokenTokenTokenTokenToken12";

struct Resp {
  unsigned status = 0;
  std::string body;
  std::string content_type;
  bool has_content_type = false;
};

// One request written byte for byte (so header names, values and bodies can be anything), one answer.
Resp raw_call(int port, const std::string& request) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  beast::error_code ignored;  // a refused body may be cut short by the server
  asio::write(socket, asio::buffer(request), ignored);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  http::read(socket, buffer, parser);
  auto& res = parser.get();
  Resp r;
  r.status = res.result_int();
  r.body = res.body();
  auto ct = res.find(http::field::content_type);
  r.has_content_type = ct != res.end();
  if (r.has_content_type) r.content_type = std::string(ct->value());
  return r;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

Resp call(int port, const std::string& method, const std::string& path, Headers headers, const std::string& body = "",
          bool send_length = true) {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (send_length && (!body.empty() || method == "POST")) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  return raw_call(port, req);
}

// Whether the server listens on 127.0.0.1 at `port` yet.
bool accepts(int port) {
  asio::io_context io;
  tcp::socket s(io);
  beast::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  return !ec;
}

Headers with_token(const std::string& token = kToken) { return {{"x-zelk-token", token}}; }
Headers json_with(const std::string& token = kToken) { return {{"x-zelk-token", token}, {"Content-Type", "application/json"}}; }

struct ApiFixture : ::testing::Test {
  testing::TempDir dir;
  state::AppStateHandle app;
  rt::Runtime rt{2};
  int port = testing::free_port();
  std::filesystem::path fifo;
  Deps deps;
  conn::Limits limits;  // the host's own unless a test shortens them
  // The host's direct-mode listeners and the ports it took for new settings.
  DirectPorts direct_ports;
  std::vector<std::uint16_t> claimed;

  void SetUp() override {
    app = testing::make_state(dir.path(), [&](state::Config& c) { c.api_port = static_cast<std::uint16_t>(port); });
    {
      std::unique_lock lock(app->temp_password_lock);
      app->temp_password = "abcdefgh";
    }
    fifo = dir.path() / "ZelkRemoteUpdateNow";
    deps.list_monitors = [] {
      return std::vector<capture::MonitorInfo>{{0, "DP-1", 0, 0, 1920, 1080, true}, {1, "HDMI-1", -1280, 0, 1280, 1024, false}};
    };
    deps.list_adapters = [] { return Json::parse(R"([{"bcast":"192.168.1.255","ip":"192.168.1.20","mac":"0A:1B:2C:3D:4E:5F"}])"); };
    deps.set_update_event = [this] { return signal_update_event(fifo); };
    deps.limits = limits;
    deps.claim_direct_port = [this](std::uint16_t p) -> Status {
      Status s = direct_ports.claim(p);
      if (s) claimed.push_back(p);
      return s;
    };
    asio::co_spawn(rt.executor(), serve(app, deps), asio::detached);
    ASSERT_TRUE(testing::eventually([&] { return accepts(port); }));
  }
  void TearDown() override { rt.shutdown(); }

  state::Config config() { return app->config_copy(); }
  Json saved() { return Json::parse(testing::read_file(dir.path() / "config.json"), nullptr, false); }
};

TEST_F(ApiFixture, StatusDocumentHasEveryKeyInByteOrder) {
  auto r = call(port, "GET", "/api/status", with_token());
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body,
            R"({"bitrate_kbps":5000,"codec":"auto","direct_enabled":true,"direct_port":21118,"fps":60,)"
            R"("has_permanent_password":false,"host":"TESTPC","id":null,"language":"tr","max_width":1920,)"
            R"("monitors":[{"height":1080,"index":0,"left":0,"name":"DP-1","primary":true,"top":0,"width":1920},)"
            R"({"height":1024,"index":1,"left":-1280,"name":"HDMI-1","primary":false,"top":0,"width":1280}],)"
            R"("require_confirmation":false,"server_connected":false,"server_error":null,"server_url":"",)"
            R"("service_mode":false,"session":null,"temp_password":"abcdefgh","version":"1.0.3",)"
            R"("wol":[{"bcast":"192.168.1.255","ip":"192.168.1.20","mac":"0A:1B:2C:3D:4E:5F"}]})");

  // The ID: the stored one until the server gives one, then the server's, also while the link is down.
  ASSERT_TRUE(app->update_config([](state::Config& c) { c.device_id = "111222333"; }));
  EXPECT_EQ(Json::parse(call(port, "GET", "/api/status", with_token()).body)["id"], "111222333");
  {
    std::unique_lock lock(app->server_status_lock);
    app->server_status = {"444555666", "bağlantı zaman aşımı", false};
  }
  auto doc = Json::parse(call(port, "GET", "/api/status", with_token()).body);
  EXPECT_EQ(doc["id"], "444555666");
  EXPECT_EQ(doc["server_error"], "bağlantı zaman aşımı");

  auto [tx, rx] = state::make_close_signal(rt.executor());
  {
    std::lock_guard lock(app->active_session_lock);
    app->active_session = state::ActiveSession{"direct-AbCd1234", "direct", "192.168.1.7", 1700000000, false, tx};
  }
  doc = Json::parse(call(port, "GET", "/api/status", with_token()).body);
  EXPECT_EQ(json::dump(doc["session"]),
            R"({"authenticated":false,"remote":"192.168.1.7","sid":"direct-AbCd1234","started_unix":1700000000,"via":"direct"})");

}

TEST_F(ApiFixture, TokenRoutesAndMethods) {
  std::string high = kToken;
  high.back() = '\xe9';
  struct Case {
    const char* name;
    std::string method, path;
    Headers headers;
    unsigned status;
  };
  const Case cases[] = {
      {"no token", "GET", "/api/status", {}, 401},
      {"empty token", "GET", "/api/status", with_token(""), 401},
      {"other case", "GET", "/api/status", with_token("tokenTokenTokenTokenTokenToken12"), 401},
      {"one more", "GET", "/api/status", with_token(kToken + "x"), 401},
      {"one less", "GET", "/api/status", with_token(kToken.substr(1)), 401},
      {"byte 0xE9", "GET", "/api/status", with_token(high), 401},
      {"header name in capitals", "GET", "/api/status", {{"X-ZELK-TOKEN", kToken}}, 200},
      {"first header counts (wrong)", "GET", "/api/status", {{"x-zelk-token", "bad"}, {"x-zelk-token", kToken}}, 401},
      {"first header counts (right)", "GET", "/api/status", {{"x-zelk-token", kToken}, {"x-zelk-token", "bad"}}, 200},
      {"query ignored", "GET", "/api/status?x=1", with_token(), 200},
      {"GET password", "GET", "/api/password", with_token(), 405},
      {"POST status", "POST", "/api/status", with_token(), 405},
      {"PUT config", "PUT", "/api/config", json_with(), 405},
      {"GET temp-password", "GET", "/api/temp-password", with_token(), 405},
      {"GET /api/", "GET", "/api/", with_token(), 404},
      {"trailing slash", "GET", "/api/status/", with_token(), 404},
      {"other case path", "GET", "/API/status", with_token(), 404},
      {"unknown", "POST", "/api/restart", with_token(), 404},
      {"temp-password wrong token", "POST", "/api/temp-password", with_token("x"), 401},
      {"disconnect wrong token", "POST", "/api/disconnect", with_token("x"), 401},
      {"update-check wrong token", "POST", "/api/update-check", {}, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(port, c.method, c.path, c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(r.has_content_type);
    }
  }
  EXPECT_EQ(app->temp_password_copy(), "abcdefgh");  // the refused renewal changed nothing
}

TEST_F(ApiFixture, BodiesAreReadBeforeTheTokenAndRefusedWithTheirTexts) {
  const std::string parse = "Failed to parse the request body as JSON: ";
  const std::string deser = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    const char* name;
    std::string path;
    Headers headers;
    std::string body;
    unsigned status;
    std::string body_prefix;  // the whole body when `exact`
    bool exact;
  };
  const Headers bad_json = json_with("wrong");
  const Case cases[] = {
      {"text/plain", "/api/config", {{"x-zelk-token", "wrong"}, {"Content-Type", "text/plain"}}, "{}", 415,
       "Expected request with `Content-Type: application/json`", true},
      {"no content type", "/api/password", with_token(), "{}", 415, "Expected request with `Content-Type: application/json`", true},
      {"application/jsonx", "/api/config", {{"x-zelk-token", kToken}, {"Content-Type", "application/jsonx"}}, "{}", 415,
       "Expected request with `Content-Type: application/json`", true},
      {"broken JSON", "/api/config", bad_json, "{", 400, parse, false},
      {"two values", "/api/config", bad_json, R"({"fps":30} {"fps":31})", 400, parse, false},
      {"empty body", "/api/config", bad_json, "", 400, parse, false},
      {"wrong kind", "/api/config", bad_json, R"({"fps":"x"})", 422, deser, false},
      {"key twice", "/api/config", bad_json, R"({"fps":1,"fps":2})", 422, deser, false},
      {"fraction", "/api/config", bad_json, R"({"fps":30.0})", 422, deser, false},
      {"negative", "/api/config", bad_json, R"({"fps":-1})", 422, deser, false},
      {"text number", "/api/config", bad_json, R"({"fps":"30"})", 422, deser, false},
      {"port range", "/api/config", bad_json, R"({"direct_port":70000})", 422, deser, false},
      {"u32 range", "/api/config", bad_json, R"({"max_width":4294967296})", 422, deser, false},
      {"not an object", "/api/config", bad_json, "[1]", 422, deser, false},
      {"password not text", "/api/password", bad_json, R"({"password":12345678})", 422, deser, false},
      {"too long", "/api/config", bad_json, std::string(kBodyLimit + 1, ' '), 413,
       "Failed to buffer the request body: length limit exceeded", true},
      {"fits, then wrong token", "/api/config", bad_json, R"({"fps":30})" + std::string(kBodyLimit - 10, ' '), 401, "", true},
      {"charset parameter", "/api/config", {{"x-zelk-token", kToken}, {"Content-Type", "application/json; charset=utf-8"}},
       R"({"fps":30})", 200, R"({"ok":true})", true},
      {"+json subtype", "/api/config", {{"x-zelk-token", kToken}, {"Content-Type", "application/merge-patch+json"}},
       R"({"fps":30})", 200, R"({"ok":true})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(port, "POST", c.path, c.headers, c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.exact) {
      EXPECT_EQ(r.body, c.body_prefix);
    } else {
      EXPECT_EQ(r.body.substr(0, c.body_prefix.size()), c.body_prefix) << r.body;
      EXPECT_GT(r.body.size(), c.body_prefix.size());
    }
    if (c.status >= 400 && c.status != 401) {
      EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    }
    if (c.status != 200) {
      EXPECT_EQ(config().fps, 60u) << "a refused request changed the configuration";
    }
  }
  // Parse faults carry their line and column.
  auto r = call(port, "POST", "/api/config", bad_json, "{\n  \"fps\": x}");
  EXPECT_NE(r.body.find("line 2, column"), std::string::npos) << r.body;
}

TEST_F(ApiFixture, ConfigFieldsFollowTheirClampsAndLists) {
  struct Case {
    const char* body;
    std::function<bool(const state::Config&)> holds;
  };
  const Case cases[] = {
      {R"({"fps":0})", [](const auto& c) { return c.fps == 1; }},
      {R"({"fps":61})", [](const auto& c) { return c.fps == 60; }},
      {R"({"fps":4294967295})", [](const auto& c) { return c.fps == 60; }},
      {R"({"fps":25})", [](const auto& c) { return c.fps == 25; }},
      {R"({"bitrate_kbps":0})", [](const auto& c) { return c.bitrate_kbps == 200; }},
      {R"({"bitrate_kbps":200})", [](const auto& c) { return c.bitrate_kbps == 200; }},
      {R"({"bitrate_kbps":201})", [](const auto& c) { return c.bitrate_kbps == 201; }},
      {R"({"bitrate_kbps":50001})", [](const auto& c) { return c.bitrate_kbps == 50000; }},
      {R"({"language":"TR","fps":24})", [](const auto& c) { return c.language == "tr" && c.fps == 24; }},
      {R"({"language":"de"})", [](const auto& c) { return c.language == "de"; }},
      {R"({"language":"fr"})", [](const auto& c) { return c.language == "de"; }},
      {R"({"codec":"av1"})", [](const auto& c) { return c.codec == "auto"; }},
      {R"({"codec":"H264"})", [](const auto& c) { return c.codec == "auto"; }},
      {R"({"codec":"h264"})", [](const auto& c) { return c.codec == "h264"; }},
      {R"({"direct_port":21118,"max_width":0})", [](const auto& c) { return c.direct_port == 21118 && c.max_width == 0; }},
      {R"({"server_url":""})", [](const auto& c) { return c.server_url.empty(); }},
      {R"({"server_url":" ws://x "})", [](const auto& c) { return c.server_url == " ws://x "; }},
      {R"({"server_url":null,"direct_enabled":false,"require_confirmation":true,"extra":[1]})",
       [](const auto& c) { return c.server_url == " ws://x " && !c.direct_enabled && c.require_confirmation; }},
      {R"({})", [](const auto& c) { return c.fps == 24 && c.codec == "h264"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ::unlink((dir.path() / "config.json").c_str());
    auto r = call(port, "POST", "/api/config", json_with(), c.body);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_TRUE(c.holds(config()));
    // Saved on every request, {} included.
    auto file = state::Config::deserialize(testing::read_file(dir.path() / "config.json"));
    ASSERT_TRUE(file);
    EXPECT_TRUE(c.holds(*file));
  }
  auto doc = Json::parse(call(port, "GET", "/api/status", with_token()).body);
  EXPECT_EQ(doc["max_width"], 0);  // shows at once
}

// A new direct-mode port is checked before anything is saved: a system port, the local API's own port
// or one somebody listens on (in either family) is refused with the whole request, and the old port
// stays; a free one is taken by the host before it is saved.
TEST_F(ApiFixture, ANewDirectPortIsCheckedAndTakenBeforeItIsSaved) {
  const auto listening = [](const char* address) {
    auto l = conn::listen_tcp(address, 0);
    EXPECT_TRUE(l);
    return std::move(*l);
  };
  const auto port_of = [](const conn::Listener& l) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    ::getsockname(l.fd(), reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(sa).sin6_port
                                          : reinterpret_cast<sockaddr_in&>(sa).sin_port);
  };
  conn::Listener any4 = listening("0.0.0.0"), loop4 = listening("127.0.0.1"), any6 = listening("::");
  // Someone else's IPv6-only listener on every IPv6 address.
  conn::Listener v6only(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(v6only.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(v6only.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(v6only.fd(), 1), 0);
  // Someone's datagram socket, the port's TCP side free.
  conn::Listener udp4(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in udp_at{};
  udp_at.sin_family = AF_INET;
  ASSERT_EQ(::bind(udp4.fd(), reinterpret_cast<sockaddr*>(&udp_at), sizeof udp_at), 0);
  const std::uint16_t free_port = static_cast<std::uint16_t>(testing::free_port());
  struct Case {
    std::string body;
    std::string reply;
    std::uint16_t port_after;
  } cases[] = {
      {R"({"direct_port":0,"fps":5})", R"({"error":"port_invalid","ok":false})", 21118},
      {R"({"direct_port":22,"fps":5})", R"({"error":"port_invalid","ok":false})", 21118},
      {R"({"direct_port":1023})", R"({"error":"port_invalid","ok":false})", 21118},
      {cat(R"({"direct_port":)", port, R"(,"fps":5})"), R"({"error":"port_invalid","ok":false})", 21118},
      {cat(R"({"direct_port":)", port_of(any4), "}"), R"({"error":"port_in_use","ok":false})", 21118},
      {cat(R"({"direct_port":)", port_of(loop4), "}"), R"({"error":"port_in_use","ok":false})", 21118},
      {cat(R"({"direct_port":)", port_of(any6), "}"), R"({"error":"port_in_use","ok":false})", 21118},
      {cat(R"({"direct_port":)", port_of(v6only), "}"), R"({"error":"port_in_use","ok":false})", 21118},
      {cat(R"({"direct_port":)", port_of(udp4), "}"), R"({"error":"port_in_use","ok":false})", 21118},
      {R"({"direct_port":21118,"fps":7})", R"({"ok":true})", 21118},
      {cat(R"({"direct_port":)", free_port, R"(,"fps":5})"), R"({"ok":true})", free_port},
  };
  const state::Config before = config();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = call(port, "POST", "/api/config", json_with(), c.body);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(config().direct_port, c.port_after);
    if (c.reply != R"({"ok":true})") {
      EXPECT_EQ(config().fps, before.fps);
    }
  }
  EXPECT_EQ(config().fps, 5);
  // Only the new free port was taken; nobody else can listen there now, in either family.
  ASSERT_EQ(claimed, std::vector<std::uint16_t>{free_port});
  EXPECT_FALSE(conn::listen_tcp("0.0.0.0", free_port));
  EXPECT_FALSE(conn::listen_tcp("::1", free_port));
}

// A port the host itself holds is its own, not one in use: the one it serves direct mode on, moved
// away from and back, and the one it took last.
TEST_F(ApiFixture, ThePortTheHostHoldsIsItsOwn) {
  auto served = conn::listen_tcp(conn::kAnyAddress, 0);
  ASSERT_TRUE(served);
  sockaddr_in6 sa{};
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(served->fd(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::uint16_t serving = ntohs(sa.sin6_port);
  direct_ports.serving(served->fd());
  const std::uint16_t other = static_cast<std::uint16_t>(testing::free_port());
  const std::uint16_t third = static_cast<std::uint16_t>(testing::free_port());
  struct Case {
    std::uint16_t port;
    std::string reply;
    std::uint16_t port_after;
  } cases[] = {
      {serving, R"({"ok":true})", serving},  // the served port, named while the setting is another
      {other, R"({"ok":true})", other},
      {serving, R"({"ok":true})", serving},  // back to the served port, held all along
      {other, R"({"ok":true})", other},
      {third, R"({"ok":true})", third},
      {serving, R"({"ok":true})", serving},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    auto r = call(port, "POST", "/api/config", json_with(), cat(R"({"direct_port":)", c.port, "}"));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(config().direct_port, c.port_after);
  }
  // The served port stayed the host's throughout, and is the one it holds for the last setting.
  EXPECT_FALSE(conn::listen_tcp("0.0.0.0", serving));
  EXPECT_TRUE(conn::is_listener_on(direct_ports.latest(), conn::kAnyAddress, serving));
}

TEST_F(ApiFixture, PasswordsCountCharactersAndKeepBlanks) {
  const std::string salt = config().salt;
  struct Case {
    std::string body;
    std::string reply;
    std::optional<std::string> key_of;  // nullptr: the permanent password is cleared
    bool unchanged = false;
  };
  const Case cases[] = {
      {R"({"password":"12345678"})", R"({"ok":true})", "12345678"},
      {R"({"password":"1234567"})", R"({"error":"too_short","ok":false})", std::nullopt, true},
      {R"({})", R"({"ok":true})", std::nullopt},
      {R"({"password":"ççççççç"})", R"({"error":"too_short","ok":false})", std::nullopt, true},
      {R"({"password":"çççççççç"})", R"({"ok":true})", "çççççççç"},
      {R"({"password":null})", R"({"ok":true})", std::nullopt},
      {R"({"password":" pass word "})", R"({"ok":true})", " pass word "},
      {R"({"password":""})", R"({"ok":true})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto before = config().permanent_key;
    auto r = call(port, "POST", "/api/password", json_with(), c.body);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, c.reply);
    if (c.unchanged) {
      EXPECT_EQ(config().permanent_key, before);
    } else if (c.key_of) {
      EXPECT_EQ(config().permanent_key, base64::encode(state::password_key(*c.key_of, salt)));
    } else {
      EXPECT_FALSE(config().permanent_key);
    }
    EXPECT_EQ(Json::parse(call(port, "GET", "/api/status", with_token()).body)["has_permanent_password"],
              config().permanent_key.has_value());
  }
}

TEST_F(ApiFixture, TempPasswordDisconnectAndUpdateCheck) {
  std::string last;
  for (int i = 0; i < 2; ++i) {
    auto r = call(port, "POST", "/api/temp-password", with_token(), "ignored body");
    ASSERT_EQ(r.status, 200u);
    auto j = Json::parse(r.body);
    EXPECT_EQ(j.size(), 2u);
    EXPECT_EQ(j["ok"], true);
    std::string pw = j["temp_password"];
    EXPECT_EQ(pw.size(), 8u);
    EXPECT_NE(pw, last);
    last = pw;
  }
  EXPECT_EQ(Json::parse(call(port, "GET", "/api/status", with_token()).body)["temp_password"], last);

  EXPECT_EQ(call(port, "POST", "/api/disconnect", with_token()).body, R"({"ok":true})");
  auto [tx, rx] = state::make_close_signal(rt.executor());
  {
    std::lock_guard lock(app->active_session_lock);
    app->active_session = state::ActiveSession{"s", "server", "bilinmiyor", 1, true, tx};
  }
  EXPECT_EQ(call(port, "POST", "/api/disconnect", with_token()).body, R"({"ok":true})");
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(rx.value());
  {
    std::lock_guard lock(app->active_session_lock);
    EXPECT_TRUE(app->active_session);  // the session empties its slot itself
  }

  // No event (the service is not running), a FIFO without a reader, a plain file: not set.
  EXPECT_EQ(call(port, "POST", "/api/update-check", with_token()).body, R"({"ok":false})");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(call(port, "POST", "/api/update-check", with_token()).body, R"({"ok":false})");
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(call(port, "POST", "/api/update-check", with_token()).body, R"({"ok":true})");
  char byte = 0;
  EXPECT_EQ(::read(reader, &byte, 1), 1);
  ::close(reader);
  ::unlink(fifo.c_str());
  { std::ofstream(fifo) << "x"; }
  EXPECT_EQ(call(port, "POST", "/api/update-check", with_token()).body, R"({"ok":false})");
  EXPECT_EQ(testing::read_file(fifo), "x");
}

TEST_F(ApiFixture, FailedSaveAnswers500AndKeepsTheChangeInMemory) {
  { std::ofstream(dir.path() / "blocker") << "a file where a folder should be"; }
  {
    std::unique_lock lock(app->config_lock);
    app->config_dir = dir.path() / "blocker" / "sub";
  }
  auto r = call(port, "POST", "/api/config", json_with(), R"({"fps":30})");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(config().fps, 30u);
  r = call(port, "POST", "/api/password", json_with(), R"({"password":"12345678"})");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(config().permanent_key);
  EXPECT_EQ(call(port, "POST", "/api/password", json_with(), R"({"password":"short"})").body,
            R"({"error":"too_short","ok":false})");
}

TEST_F(ApiFixture, ConnectionsCarrySeveralRequests) {
  const std::string get = "GET /api/status HTTP/1.1\r\nHost: x\r\nx-zelk-token: " + kToken + "\r\n\r\n";
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  beast::flat_buffer buffer;
  for (int i = 0; i < 3; ++i) {
    asio::write(socket, asio::buffer(get));
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    EXPECT_EQ(res.result_int(), 200u);
  }
}

TEST_F(ApiFixture, MalformedRequestsAreRefusedAndServingGoesOn) {
  const std::string config_head = "POST /api/config HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n";
  const std::string big_trailer = "X-Big: " + std::string(70000, 'a') + "\r\n\r\n";
  const std::string deep = "{\"fps\":" + std::string(100000, '[') + "1" + std::string(100000, ']') + "}";
  const struct {
    const char* name;
    std::string request;
    unsigned status;
  } cases[] = {
      {"not HTTP", "BLAH\r\n\r\n", 400},
      {"broken header line", "GET /api/status HTTP/1.1\r\nHost: x\r\nBad Header Line\r\n\r\n", 400},
      {"header over the limit", "GET /api/status HTTP/1.1\r\nHost: x\r\nx-zelk-token: " + std::string(20000, 'a') + "\r\n\r\n", 431},
      {"path over the limit", "GET /api/" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"length not a number", config_head + "Content-Length: nope\r\n\r\n{}", 400},
      // Beast throws from its parser on a trailer field over 64 KiB; read before the token check.
      {"trailer over 64 KiB", config_head + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n" + big_trailer, 400},
      {"trailer on a route without a body",
       "GET /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" + big_trailer, 401},
      {"nested past the reader's limit",
       config_head + "x-zelk-token: " + kToken + "\r\nContent-Length: " + std::to_string(deep.size()) + "\r\n\r\n" + deep, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = conn::testing::exchange(port, c.request);
    EXPECT_EQ(a.status, c.status) << a.raw.substr(0, 200);
    EXPECT_TRUE(a.closed);
  }
  EXPECT_EQ(call(port, "GET", "/api/status", with_token()).status, 200u);
}

// Many idle connections, with the usual limit of 1,024 open files: the oldest idle ones make room, and
// a new client is still answered.
TEST_F(ApiFixture, IdleCrowdDoesNotStarveTheServer) {
  conn::testing::IdleCrowd crowd(port, 1100);
  ASSERT_EQ(crowd.opened(), 1100);
  conn::testing::FileLimit files(1024);
  auto a = conn::testing::exchange(
      port, "GET /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\nx-zelk-token: " + kToken + "\r\n\r\n", 20s);
  EXPECT_EQ(a.status, 200u) << a.raw.substr(0, 200);
}

struct ApiShortLimits : ApiFixture {
  ApiShortLimits() {
    limits.idle_time = 300ms;
    limits.header_time = 300ms;
    limits.body_time = 300ms;
  }
};

// Clients that send nothing, trickle their header or stall in their body are cut off; without the
// limits each would hold its connection for as long as it likes.
TEST_F(ApiShortLimits, SlowClientsAreCutOff) {
  using conn::testing::read_answer;
  const std::string header = "GET /api/status HTTP/1.1\r\nHost: x\r\nx-zelk-token: " + kToken + "\r\n\r\n";
  {
    int fd = conn::testing::connect_loopback(port);
    EXPECT_TRUE(read_answer(fd, 30s).closed);  // silent
    ::close(fd);
  }
  {
    int fd = conn::testing::connect_loopback(port);
    bool cut = false;
    for (std::size_t i = 0; i < header.size() && !cut; ++i) {  // a byte every 100 ms: 9 s for the header
      cut = ::send(fd, &header[i], 1, MSG_NOSIGNAL) != 1 || read_answer(fd, 100ms).closed;
    }
    EXPECT_TRUE(cut);
    ::close(fd);
  }
  {
    int fd = conn::testing::connect_loopback(port);
    const std::string stalled = "POST /api/config HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                "Content-Length: 100\r\n\r\n{\"fps\"";
    ASSERT_EQ(::send(fd, stalled.data(), stalled.size(), MSG_NOSIGNAL), static_cast<ssize_t>(stalled.size()));
    EXPECT_TRUE(read_answer(fd, 30s).closed);
    ::close(fd);
  }
  // A kept-alive connection answers, then goes when it stays idle.
  int fd = conn::testing::connect_loopback(port);
  ASSERT_EQ(::send(fd, header.data(), header.size(), MSG_NOSIGNAL), static_cast<ssize_t>(header.size()));
  auto a = read_answer(fd, 30s);
  EXPECT_EQ(a.status, 200u);
  EXPECT_TRUE(a.closed);
  ::close(fd);
}

// A change of the direct-mode port waits on the blocking pool for its claim and for the change before
// it: the runtime's one worker answers other requests meanwhile, and two changes at once are still
// claimed one after the other, the one saved last being the one claimed last.
TEST(ApiServe, APortChangeWaitsOffTheRuntimesWorkers) {
  testing::TempDir dir;
  const int port = testing::free_port();
  auto app = testing::make_state(dir.path(), [&](state::Config& c) { c.api_port = static_cast<std::uint16_t>(port); });
  rt::Runtime rt{1};
  std::mutex mu;
  std::condition_variable changed;
  int claiming = 0, most_at_once = 0;
  bool released = false;
  std::vector<std::uint16_t> claimed;
  Deps deps;
  deps.blocking = &rt.blocking_pool();
  // Each claim waits until the test lets them all through, as the service's answer may take its time.
  deps.claim_direct_port = [&](std::uint16_t p) -> Status {
    std::unique_lock lock(mu);
    most_at_once = std::max(most_at_once, ++claiming);
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    --claiming;
    claimed.push_back(p);
    return {};
  };
  asio::co_spawn(rt.executor(), serve(app, deps), asio::detached);
  ASSERT_TRUE(testing::eventually([&] { return accepts(port); }));
  const std::uint16_t first = static_cast<std::uint16_t>(testing::free_port());
  std::uint16_t second = first;
  while (second == first) second = static_cast<std::uint16_t>(testing::free_port());
  Resp answers[2];
  std::thread changes[2];
  for (int i = 0; i < 2; ++i)
    changes[i] = std::thread([&, i] {
      answers[i] = call(port, "POST", "/api/config", json_with(), cat(R"({"direct_port":)", i ? second : first, "}"));
    });
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(changed.wait_for(lock, 60s, [&] { return claiming > 0; }));
  }
  // A worker held by the claim (or by the change waiting behind it) would leave this unanswered.
  {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    asio::write(s, asio::buffer(cat("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                    "x-zelk-token: ", kToken, "\r\n\r\n")));
    pollfd answered{s.native_handle(), POLLIN, 0};
    if (::poll(&answered, 1, 60'000) == 1) {
      beast::flat_buffer buffer;
      http::response<http::string_body> res;
      http::read(s, buffer, res);
      EXPECT_EQ(res.result_int(), 200u);
    } else {
      ADD_FAILURE() << "no answer while a port change waits";
    }
  }
  {
    std::lock_guard lock(mu);
    released = true;
    changed.notify_all();
  }
  for (auto& t : changes) t.join();
  for (const Resp& r : answers) {
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"ok":true})");
  }
  EXPECT_EQ(most_at_once, 1);
  ASSERT_EQ(claimed.size(), 2u);
  EXPECT_EQ(app->config_copy().direct_port, claimed.back());
  rt.shutdown();
}

// Runs the probe program and gives its exit code and output.
std::pair<int, std::string> run_probe(const std::filesystem::path& folder, int port) {
  const auto out = folder / "probe.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string prog = ZELK_API_SERVE_PROBE, dir = folder.string(), port_text = std::to_string(port);
  char* argv[] = {prog.data(), dir.data(), port_text.data(), nullptr};
  pid_t pid;
  std::vector<std::string> env_text = {"NO_COLOR=1", "ZELK_LOG=info"};
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  if (posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv, env.data()) != 0) return {-1, ""};
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testing::read_file(out)};
}

TEST(ApiServe, TakenPortEndsTheProcessWithCode3) {
  testing::TempDir dir;
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int port = taken.local_endpoint().port();
  auto [code, out] = run_probe(dir.path(), port);
  EXPECT_EQ(code, 3);
  EXPECT_NE(out.find("ERROR zelk_host::api: yerel API açılamadı (127.0.0.1:" + std::to_string(port) +
                     "): Address already in use; host kapanıyor"),
            std::string::npos)
      << out;
  taken.close();
  auto [ok_code, ok_out] = run_probe(dir.path(), port);
  EXPECT_EQ(ok_code, 0);
  EXPECT_NE(ok_out.find("INFO zelk_host::api: yerel API: http://127.0.0.1:" + std::to_string(port)), std::string::npos)
      << ok_out;
}

}  // namespace
}  // namespace zelk::api
