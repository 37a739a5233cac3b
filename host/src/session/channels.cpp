// The data-channel readers: control messages, the viewer's proof, input, clipboard and files.
#include <algorithm>
#include <cstdint>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth/auth.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "session/shared.hpp"
#include "api/json_lists.hpp"
#include "zelk/base64.hpp"
#include "zelk/protocol.hpp"
#include "zelk/text.hpp"

namespace zelk::session {
namespace {

constexpr const char* kTarget = "zelk_host::session";

// One event of a data channel as the reader sees it.
struct ChannelEvent {
  enum class Kind { message, closed } kind = Kind::message;
  std::string data;
};

// Runs a yes/no job on the blocking pool; a job that throws counts as no.
//
// Throughout the session code an operation with arguments is made in one statement and awaited in the
// next: this compiler destroys the temporaries of a full-expression that contains co_await twice.
template <class Fn>
auto blocking_bool(const SessionShared& s, Fn fn) {
  return rt::run_blocking(*s.env->blocking, [fn = std::move(fn)]() mutable {
    try {
      return static_cast<bool>(fn());
    } catch (...) {
      return false;
    }
  });
}

asio::awaitable<void> send_thumbnail(SharedHandle s);

asio::awaitable<void> handle_control(SharedHandle s, const Json& m) {
  const protocol::ControlMessage message = protocol::read_control(m);
  if (std::holds_alternative<protocol::control::Auth>(message)) {
    auto op = authenticate_viewer(s, m);
    co_await std::move(op);
    co_return;
  }
  if (const auto* ping = std::get_if<protocol::control::Ping>(&message)) {
    s->last_ping = s->clock().now();
    send_json(*s, Json{{"t", "pong"}, {"ts", ping->ts}});
    co_return;
  }
  const bool authed = s->authenticated.load();
  if (std::holds_alternative<protocol::control::Hello>(message)) {
    if (authed) co_return;
    std::array<std::uint8_t, 32> nonce;
    crypto::random_fill(nonce);
    s->challenge = nonce;
    std::string salt;
    {
      std::shared_lock lock(s->app->config_lock);
      salt = s->app->config.salt;
    }
    send_json(*s, Json{{"t", "auth_challenge"}, {"salt", salt}, {"nonce", base64::encode(nonce)},
                       {"iter", 60000}, {"host", s->app->host_name}, {"version", std::string(state::kVersion)}});
    co_return;
  }
  if (!authed) co_return;
  if (std::holds_alternative<protocol::control::Thumb>(message)) {
    spawn(s, [s] { return send_thumbnail(s); });
  } else if (const auto* audio = std::get_if<protocol::control::Audio>(&message)) {
    ZLOG_INFO(kTarget, "izleyici sesi ", audio->on ? "açtı" : "kapattı");
    s->sound_on->store(audio->on);
  } else if (std::holds_alternative<protocol::control::KeyFrame>(message)) {
    s->video->key_frame_request.store(true);
  } else if (const auto* monitor = std::get_if<protocol::control::Monitor>(&message)) {
    if (monitor->index) s->video->select_monitor(*monitor->index);
  } else if (const auto* quality = std::get_if<protocol::control::Quality>(&message)) {
    // Clamped from the full value: cutting to 32 bits first would turn 2^32 frames per second into 0.
    const protocol::control::Quality q = *quality;
    s->video->update_settings([&](video::VideoSettings& v) {
      if (q.max_width) v.max_width = static_cast<std::uint32_t>(std::min<std::uint64_t>(*q.max_width, UINT32_MAX));
      if (q.fps) v.fps = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*q.fps, 1, 60));
      if (q.bitrate) v.bitrate_kbps = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*q.bitrate, 200, 50000));
    });
    s->video->restart_request.store(true);
  } else if (const auto* wol = std::get_if<protocol::control::Wol>(&message)) {
    std::string mac_text = wol->mac;
    std::optional<std::string> bcast_text = wol->bcast;
    auto op = blocking_bool(*s, [env = s->env, mac_text, bcast_text] { return env->send_magic_packet(mac_text, bcast_text); });
    const bool ok = co_await std::move(op);
    send_json(*s, Json{{"t", "wol_result"}, {"ok", ok}});
  } else if (std::holds_alternative<protocol::control::Sas>(message)) {
    auto op = blocking_bool(*s, [env = s->env] { return env->request_sas(); });
    const bool ok = co_await std::move(op);
    send_json(*s, Json{{"t", "sas_result"}, {"ok", ok}});
  } else if (std::holds_alternative<protocol::control::Bye>(message)) {
    ZLOG_INFO(kTarget, "izleyici bye gönderdi (kontrol)");
    s->close.send(true);
  }
}

void handle_input(SessionShared& s, const Json& m) {
  if (!s.authenticated.load()) return;
  auto event = input::parse_event(m);
  if (!event) return;
  if (s.input) s.input->try_send(input::Event{std::move(*event)});
}

void handle_clipboard(SessionShared& s, const Json& m) {
  if (!s.authenticated.load()) return;
  if (const std::string* text = protocol::clipboard_text(m)) s.env->set_clipboard_text(*text);
}

void handle_file(SessionShared& s, const Json& m) {
  if (!s.authenticated.load()) return;
  FileReply reply;
  reply = s.files.handle(m);
  if (auto msg = file_reply_message(reply)) send_json(s, *msg);
}

// A task of its own for each "thumb" request.
asio::awaitable<void> send_thumbnail(SharedHandle s) {
  s->video->clear_thumbnail();
  s->video->thumbnail_request.store(true);
  s->video->key_frame_request.store(true);
  for (int i = 0; i < 40; ++i) {
    co_await session_sleep(*s, std::chrono::milliseconds(50));
    if (auto jpeg = s->video->take_thumbnail()) {
      send_json(*s, Json{{"t", "thumb"}, {"jpg", base64::encode(*jpeg)}});
      co_return;
    }
  }
}

}  // namespace

SteadyClock::time_point SessionClock::now() const {
  SteadyClock::duration ahead{0};
#ifdef ZELK_TEST_HOOKS
  ahead = SteadyClock::duration{skipped->load()};
#endif
  if (scale == 1.0) return SteadyClock::now() + ahead;
  auto real = SteadyClock::now() - origin;
  return origin + std::chrono::duration_cast<SteadyClock::duration>(real * scale) + ahead;
}

SteadyClock::duration SessionClock::real(SteadyClock::duration d) const {
  if (scale == 1.0) return d;
  return std::chrono::duration_cast<SteadyClock::duration>(d / scale);
}

asio::awaitable<void> session_sleep(const SessionShared& s, SteadyClock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, s.clock().real(d));
  co_await timer.async_wait(asio::use_awaitable);
}

void spawn(const SharedHandle& s, std::function<asio::awaitable<void>()> body) {
  asio::co_spawn(s->strand, std::move(body), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      ZLOG_DEBUG(kTarget, "oturum görevi bitti: ", ex.what());
    }
  });
}

void send_json(SessionShared& s, const Json& value) {
  std::shared_ptr<rtc::DataChannel> channel;
  channel = s.control;
  if (!channel) return;
  if (auto r = channel->send_text(json::dump(value)); !r)
    ZLOG_DEBUG(kTarget, "kontrol mesajı gönderilemedi: ", r.error().chain());
}

asio::awaitable<void> handle_channel(SharedHandle s, std::shared_ptr<rtc::DataChannel> channel) {
  const std::string label = channel->label();
  ZLOG_DEBUG(kTarget, "veri kanalı: ", label);
  if (label == "control") {
    s->control = channel;
  } else if (label == "clipboard") {
    s->clipboard = channel;
  }
  // (No structured bindings in coroutines: this compiler mishandles them.)
  auto queue = rt::make_async_channel<ChannelEvent>(co_await asio::this_coro::executor);
  auto tx = std::move(queue.first);
  auto rx = std::move(queue.second);
  rtc::ChannelHandlers h;
  h.on_text = [tx](std::string text) mutable { tx.try_send({ChannelEvent::Kind::message, std::move(text)}); };
  h.on_binary = [tx](std::vector<std::uint8_t> data) mutable {
    tx.try_send({ChannelEvent::Kind::message, std::string(data.begin(), data.end())});
  };
  h.on_close = [tx]() mutable { tx.try_send({ChannelEvent::Kind::closed, {}}); };
  channel->set_handlers(std::move(h));
  tx.reset();  // the handlers hold the only senders now

  for (;;) {
    auto ev = co_await rx.recv();
    if (!ev || ev->kind == ChannelEvent::Kind::closed) break;
    // Text and binary messages alike: one JSON value in UTF-8, anything else is dropped unanswered.
    if (!text::valid_utf8(ev->data)) continue;
    auto parsed = json::parse_strict(ev->data);
    if (!parsed) continue;
    if (label == "control") {
      auto op = handle_control(s, *parsed);
      co_await std::move(op);
    }
    else if (label == "input") handle_input(*s, *parsed);
    else if (label == "clipboard") handle_clipboard(*s, *parsed);
    else if (label == "file") handle_file(*s, *parsed);
  }
  channel->set_handlers({});
  ZLOG_INFO(kTarget, "veri kanalı kapandı: ", label);
  if (label == "control") s->close.send(true);
}

asio::awaitable<void> authenticate_viewer(SharedHandle s, Json message) {
  if (s->authenticated.load()) co_return;
  const std::string peer_key = s->peer_key;
  {
    std::lock_guard lock(s->app->auth_failures_lock);
    if (auto left = auth::blocked_for(s->app->auth_failures, peer_key, s->clock().now())) {
      send_json(*s, Json{{"t", "auth_fail"}, {"retry_after", auth::retry_after(left)}});
      co_return;
    }
  }
  std::optional<std::array<std::uint8_t, 32>> nonce;
  nonce.swap(s->challenge);
  if (!nonce) co_return;
  protocol::AuthRequest request = protocol::read_auth(message);
  request.name = auth::clean_viewer_name(request.name);
  auto offer = s->peer->remote_description();
  auto answer = s->peer->local_description();
  if (!offer || !answer) co_return;
  const std::string offer_fp = auth::sdp_fingerprint(*offer).value_or("");
  const std::string answer_fp = auth::sdp_fingerprint(*answer).value_or("");
  const auto keys = s->app->password_hashes();
  const auto matched = auth::verify_proof(keys, *nonce, offer_fp, answer_fp, request.proof);
  bool require_confirmation;
  std::string language;
  {
    std::shared_lock lock(s->app->config_lock);
    require_confirmation = s->app->config.require_confirmation;
    language = s->app->config.language;
  }
  const std::string viewer_name = request.name;
  s->viewer_name = viewer_name;

  auto accept = [&] {
    {
      std::lock_guard lock(s->app->auth_failures_lock);
      s->app->auth_failures.erase(peer_key);
    }
    s->authenticated.store(true);
    ZLOG_INFO(kTarget, "izleyici doğrulandı");
    send_json(*s, Json{{"t", "auth_ok"},
                       {"monitors", api::monitors_to_json(s->env->list_monitors())},
                       {"host", s->app->host_name},
                       {"wol", api::adapters_to_json(s->env->list_adapters())}});
    s->auth_notice.try_send(Notice{});
  };

  if (matched && *matched == 0 && require_confirmation) {
    send_json(*s, Json{{"t", "waiting_approval"}});
    std::string shown = !viewer_name.empty() ? "\"" + viewer_name + "\""
                        : language == "en"   ? "A remote device"
                        : language == "de"   ? "Ein entferntes Gerät"
                                             : "Uzak bir cihaz";
    auto op = blocking_bool(*s, [env = s->env, language, shown] { return env->ask_local_user(language, shown); });
    const bool yes = co_await std::move(op);
    if (yes) {
      accept();
      co_return;
    }
    ZLOG_WARN(kTarget, "bağlantı ekrandaki kullanıcı tarafından reddedildi");
    send_json(*s, Json{{"t", "auth_fail"}, {"reason", "rejected"}});
    co_await session_sleep(*s, std::chrono::milliseconds(400));
    s->close.send(true);
    co_return;
  }
  if (matched) {
    accept();
    co_return;
  }
  {
    std::lock_guard lock(s->app->auth_failures_lock);
    auth::record_failure(s->app->auth_failures, peer_key, s->clock().now());
  }
  std::uint32_t attempts;
  attempts = ++s->failed_attempts;
  ZLOG_WARN(kTarget, "hatalı şifre (", attempts, ")");
  std::uint64_t retry;
  {
    std::lock_guard lock(s->app->auth_failures_lock);
    retry = auth::retry_after(auth::blocked_for(s->app->auth_failures, peer_key, s->clock().now()));
  }
  send_json(*s, Json{{"t", "auth_fail"}, {"retry_after", retry}, {"attempts", attempts}});
  if (attempts >= 5) {
    co_await session_sleep(*s, std::chrono::milliseconds(400));
    s->close.send(true);
  }
}

}  // namespace zelk::session
