#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "zelk/testing/wait.hpp"
#include "session/shared.hpp"
#include "session_harness.hpp"
#include "zelk/base64.hpp"
#include "zelk/crypto.hpp"
#include "zelk/protocol.hpp"

namespace zelk::session::test {
namespace {

template <class F>
bool eventually(F pred, std::chrono::milliseconds limit = 20s) {
  return zelk::testing::wait_until(pred, limit);
}

// The kind of the host's answer to a proof, or "" when none came.
std::string auth_kind(Harness& h, const std::string& password) {
  auto reply = h.authenticate(password);
  return reply ? reply->value("t", "") : "";
}

// Admits the scripted viewer, opens its channels and logs in with the temporary password.
void start_authenticated(Harness& h, std::future<Status>& done) {
  done = h.admit();
  ASSERT_TRUE(h.connect());
  ASSERT_TRUE(h.wait_channels_open());
  ASSERT_EQ(auth_kind(h, h.app->temp_password_copy()), "auth_ok");
}

// Lets session time run on, a second at each step, until the session ends; false when it has not within
// the limit. The session's limits are passed only from here on, after the steps before are done,
// however long those take on a loaded machine.
bool run_clock_until_done(Harness& h, std::future<Status>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (done.wait_for(50ms) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    h.env->clock.skip(1s);
  }
  return true;
}

TEST(SessionUnits, LoopbackCandidates) {
  const struct { const char* text; bool loopback; } cases[] = {
      {"candidate:1 1 UDP 2122252543 127.0.0.1 5000 typ host", true},
      {"candidate:1 1 UDP 2122252543 127.9.9.9 5000 typ host", true},
      {"candidate:1 1 UDP 2122252543 ::1 5000 typ host", true},
      {"1 1 UDP 2122252543 127.0.0.1 5000 typ host", true},
      {"candidate:1 1 UDP 2122252543 ::ffff:127.0.0.1 5000 typ host", false},
      {"candidate:1 1 UDP 2122252543 198.51.100.1 5000 typ host", false},
      {"candidate:1 1 UDP 2122252543 abc.local 5000 typ host", false},
      {"candidate:1 1 UDP", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(protocol::is_loopback_candidate(c.text), c.loopback) << c.text;
  EXPECT_EQ(default_bind_addr(std::nullopt), "0.0.0.0:0");
  const std::string limit(1000000, 'a');
  EXPECT_TRUE(protocol::clipboard_text(Json{{"t", "text"}, {"s", limit}}));
  EXPECT_FALSE(protocol::clipboard_text(Json{{"t", "text"}, {"s", limit + "a"}}));
  EXPECT_FALSE(protocol::clipboard_text(Json{{"t", "html"}, {"s", "x"}}));
  EXPECT_FALSE(protocol::clipboard_text(Json{{"t", "text"}, {"s", 5}}));
  EXPECT_EQ(default_bind_addr("0.0.0.0:21118"), "0.0.0.0:21118");
}

// One session from the offer to the viewer's goodbye, with the checks along the way.
TEST(Session, FromOfferToBye) {
  Harness h;
  const std::string old_password = h.app->temp_password_copy();
  auto done = h.admit();
  ASSERT_TRUE(h.connect());
  ASSERT_TRUE(h.wait_channels_open());

  // The answer comes first, then candidates with the host's fixed fields.
  ASSERT_TRUE(eventually([&] { return h.signals_seen().size() >= 2; }));
  auto signals = h.signals_seen();
  EXPECT_EQ(signals[0]["type"], "answer");
  EXPECT_EQ(signals[0].size(), 2u);
  // The picture and the sound are two tracks of one stream, by the names the viewer sees.
  const std::string answer = signals[0]["sdp"];
  for (const char* line : {"\r\na=msid:zelk-screen zelk-video\r\n", "\r\na=msid:zelk-screen zelk-audio\r\n"})
    EXPECT_NE(answer.find(line), std::string::npos) << answer;
  for (std::size_t i = 1; i < signals.size(); ++i) {
    ASSERT_EQ(signals[i]["type"], "candidate");
    const auto& c = signals[i]["candidate"];
    EXPECT_EQ(c["sdpMid"], "");
    EXPECT_EQ(c["sdpMLineIndex"], 0);
    EXPECT_TRUE(c["usernameFragment"].is_null());
    EXPECT_FALSE(c.contains("url"));
  }
  {
    std::lock_guard lock(h.app->active_session_lock);
    ASSERT_TRUE(h.app->active_session);
    EXPECT_EQ(h.app->active_session->remote, "198.51.100.1");
    EXPECT_FALSE(h.app->active_session->authenticated);
  }

  // Nothing but hello, auth and ping before the proof.
  h.send("input", Json{{"t", "mm"}, {"x", 0.5}, {"y", 0.5}});
  h.send("control", Json{{"t", "keyframe"}});
  h.send("control", Json{{"t", "ping"}, {"ts", "x"}});
  auto pong = h.next_control_of("pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["ts"], "x");
  h.send("control", Json{{"t", "ping"}});
  EXPECT_TRUE(h.next_control_of("pong")->at("ts").is_null());

  h.send("control", Json{{"t", "hello"}});
  auto challenge = h.next_control_of("auth_challenge");
  ASSERT_TRUE(challenge);
  EXPECT_EQ((*challenge)["iter"], 60000);
  EXPECT_EQ((*challenge)["host"], "masa-1");
  EXPECT_EQ((*challenge)["version"], "1.0.3");
  EXPECT_EQ((*challenge)["salt"], h.app->config.salt);
  EXPECT_EQ((*challenge)["nonce"].get<std::string>().size(), 44u);
  EXPECT_EQ(json::dump(*challenge).find("{\"host\":"), 0u);  // keys in byte order

  auto wrong = h.authenticate("wrong-password");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(json::dump(*wrong), R"({"attempts":1,"retry_after":0,"t":"auth_fail"})");
  EXPECT_TRUE(h.log_has("hatalı şifre (1)"));

  auto ok = h.authenticate(old_password, "  Ay\x01şe  ");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["t"], "auth_ok");
  EXPECT_EQ((*ok)["host"], "masa-1");
  EXPECT_EQ(json::dump((*ok)["monitors"]),
            R"([{"height":720,"index":0,"left":0,"name":"screen","primary":true,"top":0,"width":1280}])");
  EXPECT_EQ(json::dump((*ok)["wol"]), R"([{"bcast":"198.51.100.255","ip":"198.51.100.1","mac":"AA:BB:CC:DD:EE:FF"}])");
  EXPECT_TRUE(h.log_has("izleyici doğrulandı"));

  // The media start: stream report, panel texts, authenticated in the slot.
  auto video_msg = h.next_control_of("video");
  ASSERT_TRUE(video_msg);
  EXPECT_EQ(json::dump(*video_msg).substr(0, 20), R"({"encoder":"test enc)");
  EXPECT_EQ((*video_msg)["w"], 1280);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(h.media.mu);
    return h.media.panels.size() == 1;
  }));
  {
    std::lock_guard lock(h.media.mu);
    EXPECT_EQ(h.media.panels[0].line, "Ayşe bu bilgisayara bağlı");
    for (const auto& cmd : h.media.input)
      EXPECT_FALSE(std::holds_alternative<input::Event>(cmd)) << "input sent before the proof must not be queued";
  }
  {
    std::lock_guard lock(h.app->active_session_lock);
    EXPECT_TRUE(h.app->active_session->authenticated);
  }

  // Control messages reach the video control; input and clipboard reach their threads.
  auto video = h.media.video;
  ASSERT_TRUE(video);
  video->key_frame_request = false;
  video->restart_request = false;
  h.send("control", Json{{"t", "quality"}, {"fps", 500}, {"bitrate", 100}, {"max_width", 0}});
  h.send("control", Json{{"t", "monitor"}, {"index", 1.5}});
  h.send("control", Json{{"t", "keyframe"}});
  h.send("control", Json{{"t", "audio"}, {"on", false}});
  h.send("input", Json{{"t", "mm"}, {"x", 0.25}, {"y", 0.75}});
  h.send("input", Json{{"t", "mm"}, {"x", 0.5}});
  h.send("clipboard", Json{{"t", "text"}, {"s", "pano"}});
  h.send("clipboard", Json{{"t", "html"}, {"s", "x"}});
  h.send("control", Json{{"t", "wol"}, {"mac", "AA:BB:CC:DD:EE:FF"}});
  auto wol = h.next_control_of("wol_result");
  ASSERT_TRUE(wol);
  EXPECT_EQ((*wol)["ok"], true);
  auto s = video->settings();
  EXPECT_EQ(s.fps, 60u);
  EXPECT_EQ(s.bitrate_kbps, 200u);
  EXPECT_EQ(s.max_width, 0u);
  // Values past 32 bits are clamped as they are, not after losing their high bits (2^32 + 100 is not 100).
  h.send("control", Json{{"t", "quality"}, {"fps", 4294967296ull}, {"bitrate", 4294967396ull},
                         {"max_width", 4294967301ull}});
  h.send("control", Json{{"t", "ping"}, {"ts", 1}});
  ASSERT_TRUE(h.next_control_of("pong"));
  s = video->settings();
  EXPECT_EQ(s.fps, 60u);
  EXPECT_EQ(s.bitrate_kbps, 50000u);
  EXPECT_EQ(s.max_width, 4294967295u);
  h.send("control", Json{{"t", "quality"}, {"fps", 500}, {"bitrate", 100}, {"max_width", 0}});
  EXPECT_EQ(s.monitor, 0u);
  EXPECT_TRUE(video->key_frame_request.load());
  EXPECT_TRUE(video->restart_request.load());
  EXPECT_TRUE(h.log_has("izleyici sesi kapattı"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(h.media.mu);
    return h.media.input.size() >= 2 && h.media.clipboard_set.size() == 1;
  }));
  {
    std::lock_guard lock(h.media.mu);
    EXPECT_TRUE(std::holds_alternative<input::Monitor>(h.media.input[0]));  // from the stream report
    EXPECT_TRUE(std::holds_alternative<input::Event>(h.media.input[1]));
    EXPECT_EQ(h.media.input.size(), 2u) << "the event without y is dropped";
    EXPECT_EQ(h.media.clipboard_set[0], "pano");
  }

  // A file, then the viewer's goodbye.
  std::string payload(300000, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31);
  h.send("file", Json{{"t", "file_start"}, {"id", "f1"}, {"name", "../rapor.bin"}, {"size", payload.size()}});
  for (std::size_t off = 0; off < payload.size(); off += 32768)
    h.send("file", Json{{"t", "file_chunk"}, {"id", "f1"}, {"data", base64::encode(payload.substr(off, 32768))}});
  h.send("file", Json{{"t", "file_end"}, {"id", "f1"}});
  auto saved = h.next_control_of("file_saved");
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["name"], "rapor.bin");
  std::ifstream in(h.dir / "downloads" / "rapor.bin", std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(crypto::sha256(crypto::as_bytes(got)), crypto::sha256(crypto::as_bytes(payload)));

  h.send("control", Json{{"t", "bye"}});
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_TRUE(h.log_has("izleyici bye gönderdi (kontrol)"));
  EXPECT_TRUE(h.log_has("kontrol kanalı kapandı ya da izleyici ayrıldı"));
  EXPECT_TRUE(h.log_has("oturum bitti"));
  ASSERT_TRUE(eventually([&] { return h.signals_seen().back() == Json{{"type", "bye"}}; }))
      << "admission's bye is the last signal: " << h.signals_seen().back();
  EXPECT_NE(h.app->temp_password_copy(), old_password);
  {
    std::lock_guard lock(h.app->active_session_lock);
    EXPECT_FALSE(h.app->active_session);
  }
  // Teardown: stop flags, released input in order, panel released.
  EXPECT_TRUE(video->stop_request.load());
  EXPECT_TRUE(h.media.clipboard_stop->load());
  EXPECT_FALSE(h.media.sound_on && h.media.sound_on->load());
  ASSERT_TRUE(eventually([&] { return !h.media.input_thread_running->load(); }));
  std::lock_guard lock(h.media.mu);
  ASSERT_GE(h.media.input.size(), 2u);
  auto& last = h.media.input.back();
  auto& before = h.media.input[h.media.input.size() - 2];
  EXPECT_TRUE(std::holds_alternative<input::Stop>(last));
  ASSERT_TRUE(std::holds_alternative<input::Event>(before));
  EXPECT_TRUE(std::holds_alternative<input::ReleaseAll>(std::get<input::Event>(before).event));
}

TEST(Session, SecondViewerIsBusyAndHostCloseSendsClosed) {
  Harness h;
  const std::string password = h.app->temp_password_copy();
  auto done = h.admit();
  ASSERT_TRUE(h.connect());
  ASSERT_TRUE(h.wait_channels_open());
  std::uint64_t started;
  {
    std::lock_guard lock(h.app->active_session_lock);
    started = h.app->active_session->started_unix;
  }
  // The host has read the control channel once a ping is answered.
  h.send("control", Json{{"t", "ping"}});
  ASSERT_TRUE(h.next_control_of("pong"));
  auto second = h.admit("s2", false);
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  auto r = second.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "başka bir oturum etkin");
  {
    std::lock_guard lock(h.app->active_session_lock);
    EXPECT_EQ(h.app->active_session->sid, "s1");
    EXPECT_EQ(h.app->active_session->started_unix, started);
    h.app->active_session->close.send(true);  // the local API's disconnect
  }
  auto closed = h.next_control_of("closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ(json::dump(*closed), R"({"reason":"host","t":"closed"})");
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_TRUE(h.log_has("oturum host tarafından kapatıldı"));
  // Nobody authenticated: the temporary password stays.
  EXPECT_EQ(h.app->temp_password_copy(), password);
}

// The host's close of a session in progress: the picture and the sound stop as "closed" goes out, not
// after the viewer's answer; the password the viewer got in with is renewed after a disconnect, while a
// stopping host, whose password ends with it, spends no time on that.
TEST(Session, TheHostsCloseStopsTheMediaFirstAndRenewsThePasswordUnlessTheHostStops) {
  for (const bool stopping : {false, true}) {
    SCOPED_TRACE(stopping ? "the host's stop" : "the local API's disconnect");
    Harness h;
    std::future<Status> done;
    ASSERT_NO_FATAL_FAILURE(start_authenticated(h, done));
    const std::string password = h.app->temp_password_copy();
    // The media start after "auth_ok" on the session's own loop: a close served before it has nothing to
    // stop, so the close waits until the picture and the sound run.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(h.media.mu);
      return h.media.video && h.media.audio_stop;
    }));
    {
      std::lock_guard lock(h.app->active_session_lock);
      h.app->admissions_closed = stopping;
      h.app->active_session->close.send(true);
    }
    ASSERT_TRUE(h.next_control_of("closed"));
    {
      std::lock_guard lock(h.media.mu);
      ASSERT_TRUE(h.media.video && h.media.audio_stop);
      EXPECT_TRUE(h.media.video->stop_request.load());
      EXPECT_TRUE(h.media.audio_stop->load());
    }
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(done.get());
    EXPECT_EQ(h.app->temp_password_copy() == password, stopping);
  }
}

TEST(Session, EndsBeforeTheOffer) {
  {
    Harness h(100);  // 30 s of session time pass in 0.3 s
    auto done = h.admit();
    h.signal(Json{{"type", "candidate"}, {"candidate", {{"candidate", "x"}}}});
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    auto r = done.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "teklif zaman aşımı");
    EXPECT_TRUE(h.log_has("oturum hatayla bitti: teklif zaman aşımı"));
  }
  {
    Harness h;
    auto done = h.admit();
    h.signal(Json{{"type", "bye"}});
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(done.get());
    EXPECT_TRUE(h.log_has("oturum bitti"));
  }
  {
    Harness h;
    auto done = h.admit();
    h.signal(Json{{"type", "offer"}});
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(done.get());
  }
  {
    // The host's close (its stop, the local API's disconnect) ends a viewer that never offers at once,
    // not at the offer's deadline, here slowed to 3000 s.
    Harness h(0.01);
    auto done = h.admit();
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(h.app->active_session_lock);
      return h.app->active_session.has_value();
    }));
    {
      std::lock_guard lock(h.app->active_session_lock);
      h.app->active_session->close.send(true);
    }
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(done.get());
    EXPECT_TRUE(h.log_has("oturum host tarafından kapatıldı"));
    EXPECT_TRUE(h.log_has("oturum bitti"));
  }
}

// Once the host's stop has closed admission, a viewer is turned away before it takes the slot.
TEST(Session, NoAdmissionOnceTheHostStops) {
  Harness h;
  {
    std::lock_guard lock(h.app->active_session_lock);
    h.app->admissions_closed = true;
  }
  auto done = h.admit();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "host kapanıyor");
  std::lock_guard lock(h.app->active_session_lock);
  EXPECT_FALSE(h.app->active_session);
}

TEST(Session, VerificationDeadlineAndSignallingLoss) {
  {
    Harness h;
    auto done = h.admit();
    ASSERT_TRUE(h.connect());
    ASSERT_TRUE(run_clock_until_done(h, done));  // 60 s pass without a proof
    EXPECT_TRUE(done.get());
    EXPECT_TRUE(h.log_has("doğrulama zaman aşımı"));
  }
  {
    Harness h;
    auto done = h.admit();
    ASSERT_TRUE(h.connect());
    ASSERT_TRUE(h.wait_channels_open());
    h.signal(Json{{"type", "bye"}});
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(h.log_has("izleyici bye gönderdi (sinyal)"));
  }
}

TEST(Session, AfterTheProofSignallingLossOnlyLogsAndPingsAreSupervised) {
  Harness h;
  std::future<Status> done;
  ASSERT_NO_FATAL_FAILURE(start_authenticated(h, done));
  h.signal(Json{{"type", "bye"}});
  ASSERT_TRUE(eventually([&] { return h.log_has("izleyici sinyal sunucusundan ayrıldı; oturum sürüyor"); }));
  h.send("control", Json{{"t", "ping"}, {"ts", 1}});
  ASSERT_TRUE(h.next_control_of("pong"));
  ASSERT_TRUE(run_clock_until_done(h, done));  // then 30 s of ping silence
  EXPECT_TRUE(done.get());
  EXPECT_TRUE(h.log_has("izleyiciden 30 sn ping gelmedi; oturum kapatılıyor"));
}

// A viewer that dies between its proof and its first ping: the ping gap counts from the acceptance.
TEST(Session, AViewerThatNeverPingsAfterItsProofIsEnded) {
  Harness h;
  std::future<Status> done;
  ASSERT_NO_FATAL_FAILURE(start_authenticated(h, done));
  ASSERT_TRUE(run_clock_until_done(h, done));  // 30 s of ping silence
  EXPECT_TRUE(done.get());
  EXPECT_TRUE(h.log_has("izleyiciden 30 sn ping gelmedi; oturum kapatılıyor"));
}

// Values nested as deep as a peer likes end nothing: a candidate of 100,000 nested arrays (as a road
// that read it without a limit would pass it on) and a 32,000-level ping on the control channel.
TEST(Session, DeeplyNestedPeerValuesEndNothing) {
  Harness h;
  std::future<Status> done;
  ASSERT_NO_FATAL_FAILURE(start_authenticated(h, done));
  constexpr std::size_t kLevels = 100000;
  Json candidate = Json::object();
  candidate["type"] = "candidate";
  candidate["candidate"] = Json::parse(std::string(kLevels, '[') + std::string(kLevels, ']'));
  h.to_host.try_send(std::move(candidate));  // moved: a copy here would recurse in the test itself
  h.send_raw("control", R"({"t":"ping","ts":)" + std::string(32000, '[') + "1" + std::string(32000, ']') + "}");
  h.send("control", Json{{"t", "ping"}, {"ts", 7}});
  auto pong = h.next_control_of("pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["ts"], 7);
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
}

// A viewer that opens a channel besides the four before its proof ends its session at once with the
// error naming it, logged once, and the host is free for the next viewer.
TEST(Session, AChannelBesidesTheFourEndsTheSession) {
  Harness h;
  auto done = h.admit();
  ASSERT_TRUE(h.connect());
  ASSERT_TRUE(h.wait_channels_open());
  ASSERT_TRUE(h.viewer->create_data_channel("extra"));
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "izleyici izin verilmeyen bir veri kanalı açtı");
  // Named by its label or as the fifth stream, whichever the stack reports first.
  EXPECT_TRUE(r.error().chain().find("opened data channel \"extra\"") != std::string::npos ||
              r.error().chain().find("opened more than 4 data channels") != std::string::npos)
      << r.error().chain();
  const auto lines = h.log_lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("izin verilmeyen") != std::string::npos; }),
            1);
  EXPECT_TRUE(h.log_has("oturum hatayla bitti: " + r.error().chain()));
  std::lock_guard lock(h.app->active_session_lock);
  EXPECT_FALSE(h.app->active_session);
}

TEST(Session, BackoffAndTheFifthFailure) {
  Harness h;
  auto done = h.admit();
  ASSERT_TRUE(h.connect());
  ASSERT_TRUE(h.wait_channels_open());
  const struct { std::uint64_t retry, attempts; } expected[] = {{0, 1}, {0, 2}, {5, 3}, {10, 4}, {20, 5}};
  for (const auto& e : expected) {
    std::optional<Json> reply;
    // While blocked, every proof gets only "retry_after"; let the block pass and try again.
    for (;;) {
      reply = h.authenticate("nope");
      ASSERT_TRUE(reply);
      if (reply->contains("attempts")) break;
      h.env->clock.skip(std::chrono::seconds((*reply)["retry_after"].get<int>()));
    }
    EXPECT_EQ((*reply)["attempts"], e.attempts);
    EXPECT_EQ((*reply)["retry_after"], e.retry);
  }
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(h.log_has("kontrol kanalı kapandı ya da izleyici ayrıldı"));
  std::lock_guard lock(h.app->auth_failures_lock);
  EXPECT_EQ(h.app->auth_failures.at("198.51.100.1").failures, 5u);
}

TEST(Session, Approval) {
  for (bool approve : {true, false}) {
    Harness h;
    h.app->config.require_confirmation = true;
    h.media.approve = approve;
    auto done = h.admit();
    ASSERT_TRUE(h.connect());
    ASSERT_TRUE(h.wait_channels_open());
    auto first = h.authenticate(h.app->temp_password_copy());
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["t"], "waiting_approval");
    auto answer = h.next_control();
    ASSERT_TRUE(answer);
    if (approve) {
      EXPECT_EQ((*answer)["t"], "auth_ok");
      h.send("control", Json{{"t", "bye"}});
    } else {
      EXPECT_EQ(json::dump(*answer), R"({"reason":"rejected","t":"auth_fail"})");
      EXPECT_TRUE(h.log_has("bağlantı ekrandaki kullanıcı tarafından reddedildi"));
    }
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(h.media.prompts, 1);
  }
  // The permanent password needs no approval.
  Harness h;
  h.app->config.require_confirmation = true;
  ASSERT_TRUE(state::set_permanent_password(*h.app, "kalici-sifre"));
  auto done = h.admit();
  ASSERT_TRUE(h.connect());
  ASSERT_TRUE(h.wait_channels_open());
  EXPECT_EQ(auth_kind(h, "kalici-sifre"), "auth_ok");
  EXPECT_EQ(h.media.prompts, 0);
  h.send("control", Json{{"t", "bye"}});
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
}

TEST(Session, MediaStartFailureStillTearsDown) {
  Harness h;
  h.media.fail_video = true;
  const std::string old_password = h.app->temp_password_copy();
  auto done = h.admit();
  ASSERT_TRUE(h.connect());
  ASSERT_TRUE(h.wait_channels_open());
  // The media start fails right after "auth_ok": the peer may close before that reply leaves.
  h.authenticate(old_password);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "video iş parçacığı başlatılamadı");
  EXPECT_NE(h.app->temp_password_copy(), old_password);
  ASSERT_TRUE(eventually([&] { return !h.media.input_thread_running->load(); }));
  std::lock_guard lock(h.media.mu);
  EXPECT_TRUE(std::holds_alternative<input::Stop>(h.media.input.back()));
}

TEST(Session, NoSessionThreadOutlivesItsSession) {
  const int before = session_threads();
  {
    Harness h;
    std::future<Status> done;
    ASSERT_NO_FATAL_FAILURE(start_authenticated(h, done));
    h.send("control", Json{{"t", "bye"}});
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  }
  EXPECT_TRUE(eventually([&] { return session_threads() <= before; })) << session_threads();
}

}  // namespace
}  // namespace zelk::session::test

namespace zelk::session::test {
namespace {

TEST(Session, MoreEnds) {
  {
    // The signalling road closes before the proof.
    Harness h;
    auto done = h.admit();
    ASSERT_TRUE(h.connect());
    ASSERT_TRUE(h.wait_channels_open());
    h.close_signalling();
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(h.log_has("sinyal bağlantısı kapandı"));
  }
}

// Sessions that end abruptly, one after another in one process (a viewer refused for extra channels, a
// viewer gone in the middle of a file): none leaves a thread, a pad's task or a descriptor behind.
TEST(Session, AbruptEndsLeaveNothingOfASessionBehind) {
  enum class End { extra_channel, twenty_extra_channels, gone_mid_file };
  auto run = [](End end) {
    Harness h;
    auto done = h.admit();
    ASSERT_TRUE(h.connect());
    ASSERT_TRUE(h.wait_channels_open());
    if (end == End::gone_mid_file) {
      ASSERT_EQ(auth_kind(h, h.app->temp_password_copy()), "auth_ok");
      const std::string chunk(32768, 'z');
      h.send("file", Json{{"t", "file_start"}, {"id", "f1"}, {"name", "yarim.bin"}, {"size", 10 * chunk.size()}});
      for (int i = 0; i < 6; ++i) h.send("file", Json{{"t", "file_chunk"}, {"id", "f1"}, {"data", base64::encode(chunk)}});
      // The connection fails while the chunks are still on their way in (the stack itself takes tens of
      // seconds to find a silent viewer gone).
      std::optional<sync::Sender<rtc::PeerState>> states;
      {
        std::lock_guard lock(h.media.mu);
        states = h.media.states;
      }
      ASSERT_TRUE(states);
      states->try_send(rtc::PeerState::failed);
    } else {
      for (int i = 0; i < (end == End::extra_channel ? 1 : 20); ++i)
        ASSERT_TRUE(h.viewer->create_data_channel("extra-" + std::to_string(i)));
    }
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    if (end != End::gone_mid_file) {
      EXPECT_FALSE(done.get());
    }
  };
  // The library's own threads (its worker, the stack's shared pools) start with the first sessions.
  for (End end : {End::gone_mid_file, End::twenty_extra_channels}) ASSERT_NO_FATAL_FAILURE(run(end));
  const auto threads = thread_names();
  const int fds = open_descriptors();
  auto described = [&] {
    std::string text = "descriptors " + std::to_string(fds) + " -> " + std::to_string(open_descriptors()) + "; threads";
    for (const auto& name : threads) text += " " + name;
    text += " ->";
    for (const auto& name : thread_names()) text += " " + name;
    return text;
  };
  for (int round = 0; round < 6; ++round) {
    for (End end : {End::extra_channel, End::twenty_extra_channels, End::gone_mid_file}) {
      ASSERT_NO_FATAL_FAILURE(run(end));
      ASSERT_TRUE(eventually([&] { return thread_names().size() <= threads.size() && open_descriptors() <= fds; }))
          << "round " << round << ", end " << static_cast<int>(end) << ": " << described();
    }
  }
}

// A worker that has not ended within the first wait is named in the log and waited for: the session is
// not over while it runs.
TEST(Session, TheEndWaitsForASlowWorker) {
  Harness h;
  struct Slow {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    int joins = 0;
  };
  auto slow = std::make_shared<Slow>();
  h.env->join_workers = [slow](std::chrono::milliseconds limit) {
    std::unique_lock lock(slow->mu);
    ++slow->joins;
    if (slow->cv.wait_for(lock, limit, [&] { return slow->ended; })) return std::vector<std::string>{};
    return std::vector<std::string>{"zelk-slow"};
  };
  std::future<Status> done;
  ASSERT_NO_FATAL_FAILURE(start_authenticated(h, done));
  h.send("control", Json{{"t", "bye"}});
  ASSERT_TRUE(eventually([&] { return h.log_has("1 iş parçacığı 2000 ms içinde bitmedi (zelk-slow); bekleniyor"); }, 30s));
  EXPECT_NE(done.wait_for(0s), std::future_status::ready);
  {
    std::lock_guard lock(h.app->active_session_lock);
    ASSERT_TRUE(h.app->active_session) << "the slot is free while the worker runs";
    // What a stop that runs long names.
    EXPECT_EQ(h.app->active_session->ending, "iş parçacıkları bekleniyor (zelk-slow)");
  }
  {
    std::lock_guard lock(slow->mu);
    slow->ended = true;
  }
  slow->cv.notify_all();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  std::lock_guard lock(slow->mu);
  EXPECT_EQ(slow->joins, 2);
}

// Whether the session has logged the played states, in order, after the connection's own (which never
// include "disconnected" here, so the played ones begin with it).
bool states_taken(Harness& h, const std::vector<rtc::PeerState>& played) {
  const auto lines = h.log_lines();
  auto at = lines.begin();
  for (auto st : played) {
    at = std::find(at, lines.end(), "bağlantı durumu: " + std::string(rtc::to_string(st)));
    if (at == lines.end()) return false;
    ++at;
  }
  return true;
}

TEST(Session, ConnectionStates) {
  struct Case {
    const char* name;
    std::vector<rtc::PeerState> play;
    bool bye_after;  // a signalling "bye" after the states
    bool time_passes;  // session time runs on once the states are taken
    const char* line;
  };
  using S = rtc::PeerState;
  const Case cases[] = {
      {"failed", {S::failed}, false, false, "bağlantı durumu: failed"},
      {"closed", {S::closed}, false, false, "bağlantı durumu: closed"},
      // "connecting" does not clear a lost connection; 15 s later the session ends.
      {"lost", {S::disconnected, S::connecting}, false, true, "bağlantı geri gelmedi"},
      // While the connection is lost, a signalling "bye" ends even an authenticated session.
      {"lost then bye", {S::disconnected}, true, false, "izleyici bye gönderdi (sinyal)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    std::future<Status> done;
    ASSERT_NO_FATAL_FAILURE(start_authenticated(h, done));
    {
      std::lock_guard lock(h.media.mu);
      ASSERT_TRUE(h.media.states);
      for (auto st : c.play) h.media.states->try_send(st);
    }
    if (c.bye_after) {
      ASSERT_TRUE(eventually([&] { return h.log_has("bağlantı durumu: disconnected"); }));
      h.signal(Json{{"type", "bye"}});
    }
    if (c.time_passes) {
      ASSERT_TRUE(eventually([&] { return states_taken(h, c.play); }));
      ASSERT_TRUE(run_clock_until_done(h, done));
    }
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(done.get());
    EXPECT_TRUE(h.log_has(c.line)) << ::testing::PrintToString(h.log_lines());
  }
  // A lost connection that comes back within 15 s does not end the session. The proof that the checks
  // ran past the 15 s is the session's end by the next limit, the 30 s without a ping since the
  // acceptance, whose check comes after the lost connection's in the same tick.
  Harness h;
  std::future<Status> done;
  ASSERT_NO_FATAL_FAILURE(start_authenticated(h, done));
  {
    std::lock_guard lock(h.media.mu);
    h.media.states->try_send(rtc::PeerState::disconnected);
    h.media.states->try_send(rtc::PeerState::connected);
  }
  // Both taken, then the 15 s pass at once, and the rest a second at a time.
  ASSERT_TRUE(eventually([&] { return states_taken(h, {rtc::PeerState::disconnected, rtc::PeerState::connected}); }));
  h.env->clock.skip(16s);
  ASSERT_TRUE(run_clock_until_done(h, done));
  EXPECT_TRUE(done.get());
  EXPECT_TRUE(h.log_has("izleyiciden 30 sn ping gelmedi; oturum kapatılıyor")) << ::testing::PrintToString(h.log_lines());
  EXPECT_FALSE(h.log_has("bağlantı geri gelmedi"));
}

TEST(Session, CursorReportsOnlyMovesOnTheStreamedMonitor) {
  Harness h;
  std::future<Status> done;
  ASSERT_NO_FATAL_FAILURE(start_authenticated(h, done));
  auto move = [&](int x, int y) {
    std::lock_guard lock(h.media.mu);
    h.media.cursor = std::pair{x, y};
  };
  move(640, 180);  // the streamed monitor is 1280x720 at 0,0
  auto c = h.next_control_of("cursor");
  ASSERT_TRUE(c);
  EXPECT_EQ(json::dump(*c), R"({"t":"cursor","x":0.5,"y":0.25})");
  move(1280, 720);  // the first column and row past the edge still count as 1
  c = h.next_control_of("cursor");
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)["x"], 1.0);
  move(1281, 10);   // off the monitor: nothing
  EXPECT_FALSE(h.next_control_of("cursor", 500ms));
  h.send("control", Json{{"t", "bye"}});
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
}

// The cursor sender's first look is at once: with session time slowed so that one 100 ms period takes
// 100 s, the first position still arrives right after the media start.
TEST(Session, CursorSenderLooksAtOnce) {
  Harness h(0.001);
  {
    std::lock_guard lock(h.media.mu);
    h.media.cursor = std::pair{640, 180};
  }
  std::future<Status> done;
  ASSERT_NO_FATAL_FAILURE(start_authenticated(h, done));
  EXPECT_TRUE(h.next_control_of("cursor", 30s));
  h.send("control", Json{{"t", "bye"}});
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
}

// A candidate that the peer connection refuses is reported, and the session goes on.
TEST(Session, RefusedCandidatesAreLogged) {
  Harness h;
  std::future<Status> done;
  ASSERT_NO_FATAL_FAILURE(start_authenticated(h, done));
  h.signal(Json{{"type", "candidate"}, {"candidate", {{"candidate", "candidate:bozuk\nsatır"}, {"sdpMLineIndex", 0}}}});
  h.signal(Json{{"type", "candidate"}, {"candidate", {{"candidate", "candidate:1 1 UDP 2122252543 198.51.100.9 5000 typ host"},
                                                      {"sdpMLineIndex", 40}}}});
  ASSERT_TRUE(eventually([&] {
    int n = 0;
    for (const auto& line : h.log_lines()) n += line.find("aday eklenemedi: ") != std::string::npos;
    return n == 2;
  }, 10s));
  h.send("control", Json{{"t", "ping"}, {"ts", 2}});
  EXPECT_TRUE(h.next_control_of("pong"));
  h.send("control", Json{{"t", "bye"}});
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
}

TEST(Session, ThumbnailComesFromTheVideoThread) {
  // The session waits 2 s of its time for the picture; slowed twenty times, so that the test's own steps
  // before it answers fit on a loaded machine.
  Harness h(0.05);
  std::future<Status> done;
  ASSERT_NO_FATAL_FAILURE(start_authenticated(h, done));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(h.media.mu);
    return h.media.video != nullptr;
  }));
  auto video = h.media.video;
  h.send("control", Json{{"t", "thumb"}});
  // The video thread answers a thumbnail request with the next picture.
  ASSERT_TRUE(eventually([&] { return video->thumbnail_request.load(); }));
  video->put_thumbnail({0xFF, 0xD8, 0xFF});
  auto thumb = h.next_control_of("thumb");
  ASSERT_TRUE(thumb);
  EXPECT_EQ((*thumb)["jpg"], "/9j/");
  h.send("control", Json{{"t", "bye"}});
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
}

}  // namespace
}  // namespace zelk::session::test
