// Admission, the session task (negotiation, run loop, supervision, teardown) and the media start.
#include "session/session.hpp"

#include <charconv>
#include <random>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "session/shared.hpp"
#include "session/supervision.hpp"
#include "api/json_lists.hpp"
#include "conn/listener.hpp"
#include "zelk/base64.hpp"
#include "zelk/cat.hpp"
#include "zelk/protocol.hpp"
#include "zelk/text.hpp"

namespace zelk::session {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
constexpr const char* kTarget = "zelk_host::session";
// The host's close message is handed to the stack at once, unless the stack's threads are starved; the
// host's stop, which must end inside the service's grace, gives it no more than this.
constexpr std::chrono::milliseconds kCloseMessageLimit{300};
// How long the teardown waits for the session's worker threads to end.
constexpr std::chrono::milliseconds kWorkerJoinLimit{2000};
// Past this a worker is taken to hang, and the session ends without it.
constexpr std::chrono::milliseconds kWorkerHangLimit{30000};

// Waits for a WebRTC-layer completion, which the layer posts to the session's strand.
// Not a coroutine itself: this compiler destroys a coroutine's by-value callable parameters twice.
template <class T, class Start>
auto await_rtc(Start start) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
      [](auto handler, Start begin) {
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        begin(std::function<void(T)>([held](T value) { std::move(*held)(std::move(value)); }));
      },
      asio::use_awaitable, std::move(start));
}

std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

capture::MonitorInfo default_monitor() { return {0, "", 0, 0, 1920, 1080, true}; }

// The message of one host candidate: every one goes with the first media section and no fragment.
Json candidate_message(const rtc::Candidate& c) {
  return protocol::to_json(protocol::signal::CandidateMessage{rtc::Candidate{c.candidate, "", 0, std::nullopt}});
}

using Peer = std::shared_ptr<rtc::Peer>;

// The peer's event handlers feed these; the run loop reads them. Shared with the handlers, which the
// WebRTC layer keeps until the peer has gone.
struct PeerEvents {
  SignalSender signal_out;
  sync::Sender<rtc::PeerState> states;
  sync::Sender<std::shared_ptr<rtc::DataChannel>> channels;
  std::mutex lock;
  std::optional<std::vector<Json>> pending_candidates = std::vector<Json>{};
  std::weak_ptr<video::VideoControl> video;
  // The viewer opened a channel the peer does not take; the peer's `failed` follows and ends the
  // session with this.
  std::optional<Error> channel_refused;

  // A local candidate: held back until the answer is out, then sent at once.
  void send_candidate(const rtc::Candidate& c) {
    if (c.candidate.empty()) return;  // the end of gathering, not a candidate
    Json msg = candidate_message(c);
    std::lock_guard l(lock);
    if (pending_candidates) pending_candidates->push_back(std::move(msg));
    else if (signal_out) signal_out.try_send(std::move(msg));
  }

  void on_data_channel(std::shared_ptr<rtc::DataChannel> ch) { channels.try_send(std::move(ch)); }
  void on_state_change(rtc::PeerState st) { states.try_send(st); }

  // After the teardown nothing more goes to the viewer: admission's "bye" is the last message.
  void silence() {
    std::lock_guard l(lock);
    signal_out.reset();
    states.reset();
    channels.reset();
  }
};

struct Task {
  SessionRequest& req;
  state::CloseReceiver& host_close;
  SessionEnvHandle env;
  Strand strand;
  std::shared_ptr<PeerEvents> events{};
  sync::Receiver<rtc::PeerState> states{};
  sync::Receiver<std::shared_ptr<rtc::DataChannel>> channels{};
  Peer peer{};
  bool av1 = false;
  bool has_audio = false;
  std::vector<capture::MonitorInfo> monitors{};
  SharedHandle shared{};
  sync::Receiver<Notice> notices{};
  bool notices_open = true;
  state::CloseReceiver session_close{};
  std::optional<panel::PanelHandle> panel_slot{};
  bool media_started = false;
  std::vector<std::shared_ptr<rtc::DataChannel>> opened{};

  const SessionClock& clock() const { return env->clock; }
};

// Records the step the session's end is at, for a stop that runs long.
void note_ending(Task& t, std::string step) {
  std::lock_guard lock(t.req.app->active_session_lock);
  if (t.req.app->active_session) t.req.app->active_session->ending = std::move(step);
}

rtc::Executor strand_executor(Strand strand) {
  return [strand](std::function<void()> fn) { asio::post(strand, std::move(fn)); };
}

// Waits for the viewer's offer: its SDP, or nothing when the viewer left first or the host closed the
// session (a viewer that never offers must not hold up the host's stop).
asio::awaitable<Result<std::optional<std::string>>> wait_for_offer(Task& t) {
  const auto deadline = t.clock().now() + 30s;
  rt::Notifier wake(t.strand);
  t.req.from_viewer.add_waker([wake] { wake.notify(); });
  t.host_close.add_waker([wake] { wake.notify(); });
  for (;;) {
    if (t.host_close.has_changed() || t.host_close.closed_without_change()) {
      ZLOG_INFO(kTarget, "oturum host tarafından kapatıldı");
      co_return std::optional<std::string>{};
    }
    while (auto msg = t.req.from_viewer.try_recv()) {
      const protocol::SignalMessage signal = protocol::read_signal(*msg);
      if (std::holds_alternative<protocol::signal::Bye>(signal)) co_return std::optional<std::string>{};
      const auto* offer = std::get_if<protocol::signal::Offer>(&signal);
      if (!offer) continue;
      if (!offer->sdp) co_return Error("missing field `sdp`");
      co_return offer->sdp;
    }
    if (t.req.from_viewer.closed()) co_return std::optional<std::string>{};
    const auto now = t.clock().now();
    if (now >= deadline) co_return Error("teklif zaman aşımı");
    asio::steady_timer timer(t.strand, t.clock().real(deadline - now));
    co_await (wake.async_wait(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
  }
}

// Negotiation: the codec, the peer with its tracks, the answer and the held-back candidates.
// Ends with success and no shared record when the viewer left before its offer.
asio::awaitable<Status> negotiate(Task& t) {
  auto offer = co_await wait_for_offer(t);
  if (!offer) co_return std::move(offer).error();
  if (!*offer) co_return Status{};
  const std::string& sdp = **offer;

  const rtc::OfferedCodecs offered = rtc::offered_codecs(sdp);
  const bool offer_has_av1 = offered.av1;
  bool refused;
  {
    std::shared_lock lock(t.req.app->config_lock);
    refused = t.req.app->config.codec == "h264";
  }
  if (offer_has_av1 && !refused) {
    // A probe that throws counts as no AV1.
    auto probe = rt::run_blocking(*t.env->blocking, [env = t.env] {
      try {
        return env->av1_available();
      } catch (...) {
        return false;
      }
    });
    t.av1 = co_await std::move(probe);
  }
  ZLOG_INFO(kTarget, "kodek: ", t.av1 ? "AV1" : "H264", " (izleyici AV1 ", offer_has_av1 ? "destekliyor" : "desteklemiyor", ")");
  const bool offer_has_opus = offered.opus;

  // (No structured bindings in coroutines: this compiler mishandles them.)
  auto state_queue = sync::make_channel<rtc::PeerState>();
  auto channel_queue = sync::make_channel<std::shared_ptr<rtc::DataChannel>>();
  t.states = std::move(state_queue.second);
  t.channels = std::move(channel_queue.second);
  t.events = std::make_shared<PeerEvents>();
  t.events->signal_out = t.req.to_viewer;
  t.events->states = std::move(state_queue.first);
  if (t.env->peer_state_tap) t.env->peer_state_tap(t.events->states);
  t.events->channels = std::move(channel_queue.first);

  rtc::PeerConfig config;
  config.ice_servers = t.req.ice;
  config.udp_bind = default_bind_addr(t.req.udp_bind);
  rtc::PeerHandlers h;
  std::weak_ptr<PeerEvents> weak = t.events;
  h.on_local_candidate = [ev = t.events](rtc::Candidate c) { ev->send_candidate(c); };
  h.on_state = [ev = t.events](rtc::PeerState st) { ev->on_state_change(st); };
  h.on_data_channel = [ev = t.events](std::shared_ptr<rtc::DataChannel> ch) { ev->on_data_channel(std::move(ch)); };
  h.on_keyframe_request = [ev = t.events] {
    if (auto v = ev->video.lock()) v->key_frame_request.store(true);
  };
  h.on_error = [](const Error& e) { ZLOG_DEBUG(kTarget, "WebRTC: ", e.chain()); };
  h.on_channel_refused = [ev = t.events](const Error& e) {
    std::lock_guard l(ev->lock);
    ev->channel_refused = e.context("izleyici izin verilmeyen bir veri kanalı açtı");
  };
  // The peer reports `failed` next, which ends the session.
  h.on_certificate_refused = [](const Error& e) {
    ZLOG_WARN(kTarget, "DTLS sertifikası parmak iziyle eşleşmiyor, izleyici reddedildi: ", e.chain());
  };
  auto peer = rtc::Peer::create(std::move(config), std::move(h), strand_executor(t.strand));
  if (!peer) co_return held_media_port(std::move(peer).error(), t.req.udp_bind);
  t.peer = std::move(*peer);

  if (auto s = t.peer->add_video_track(t.av1 ? rtc::VideoCodec::av1 : rtc::VideoCodec::h264, {"zelk-video", "zelk-screen"}); !s)
    co_return s;
  if (offer_has_opus) {
    if (auto s = t.peer->add_audio_track({"zelk-audio", "zelk-screen"}); !s) ZLOG_WARN(kTarget, "ses izi eklenemedi: ", s.error().chain());
    else t.has_audio = true;
  }
  auto set_remote = await_rtc<Status>([&](auto done) { t.peer->set_remote_description(rtc::SdpType::offer, sdp, done); });
  Status remote = co_await std::move(set_remote);
  if (!remote) co_return remote;
  auto make_answer = await_rtc<Result<std::string>>([&](auto done) { t.peer->create_answer(done); });
  Result<std::string> answer = co_await std::move(make_answer);
  if (!answer) co_return std::move(answer).error();
  auto local = t.peer->local_description();
  if (!local) co_return Error("yerel SDP yok");
  t.req.to_viewer.try_send(protocol::to_json(protocol::signal::Answer{*local}));
  {
    std::lock_guard lock(t.events->lock);
    for (auto& m : *t.events->pending_candidates) t.req.to_viewer.try_send(std::move(m));
    t.events->pending_candidates.reset();
  }

  t.monitors = t.env->list_monitors();
  state::Config config_copy = t.req.app->config_copy();
  video::VideoSettings vs;
  vs.monitor = 0;
  vs.max_width = config_copy.max_width;
  vs.fps = config_copy.fps;
  vs.bitrate_kbps = config_copy.bitrate_kbps;
  vs.av1 = t.av1;
  auto notice_queue = sync::make_channel<Notice>();
  t.notices = std::move(notice_queue.second);
  auto own_close = state::make_close_signal(t.strand);
  t.session_close = std::move(own_close.second);

  auto s = std::make_shared<SessionShared>(t.strand);
  s->sid = t.req.sid;
  s->peer_key = state::remote_text(t.req.remote);
  s->app = t.req.app;
  s->env = t.env;
  s->peer = t.peer;
  s->video = video::VideoControl::create(vs);
  t.events->video = s->video;
  s->auth_notice = std::move(notice_queue.first);
  s->close = std::move(own_close.first);
  s->monitor = t.monitors.empty() ? default_monitor() : t.monitors.front();
  if (t.env->download_folder) s->files.set_folder_for_tests(*t.env->download_folder);
  t.shared = std::move(s);
  co_return Status{};
}

// The media senders: tasks on the session's strand, each ending with its queue or the session's close
// signal. A queue's receiving side comes in a shared holder, as a spawned task's callable must be
// copyable.
template <class T>
using HeldReceiver = std::shared_ptr<sync::Receiver<T>>;

// Each (re)start of capture and encoder: the streamed monitor goes to input, its size to the viewer.
asio::awaitable<void> send_video_info(SharedHandle s, HeldReceiver<video::VideoStreamInfo> infos) {
  rt::AsyncReceiver<video::VideoStreamInfo> in(s->strand, std::move(*infos));
  while (auto info = co_await in.recv()) {
    s->monitor = info->monitor;
    if (s->input) s->input->try_send(input::Monitor{info->monitor});
    send_json(*s, Json{{"t", "video"}, {"w", info->width}, {"h", info->height}, {"monitor", info->monitor.index},
                       {"monitors", api::monitors_to_json(s->env->list_monitors())}, {"encoder", info->encoder}});
  }
}

asio::awaitable<void> send_cursor(SharedHandle s) {
  auto close = s->close.subscribe(s->strand);
  rt::Notifier wake(s->strand);
  close.add_waker([wake] { wake.notify(); });
  std::optional<std::pair<int, int>> last;
  // The first look is at once, then one every 100 ms.
  for (bool first = true;; first = false) {
    if (!first) {
      asio::steady_timer tick(s->strand, s->clock().real(100ms));
      co_await (wake.async_wait(asio::use_awaitable) || tick.async_wait(asio::use_awaitable));
    }
    if (close.has_changed() || close.closed_without_change() || close.value()) co_return;
    if (!s->authenticated.load()) continue;
    auto pos = s->env->cursor_position();
    if (!pos) continue;
    if (last && *last == *pos) continue;
    last = pos;
    capture::MonitorInfo m;
    m = s->monitor;
    if (m.width <= 0 || m.height <= 0) continue;
    const double x = static_cast<double>(pos->first - m.left) / m.width;
    const double y = static_cast<double>(pos->second - m.top) / m.height;
    if (x >= 0 && x <= 1 && y >= 0 && y <= 1) send_json(*s, Json{{"t", "cursor"}, {"x", x}, {"y", y}});
  }
}

asio::awaitable<void> send_video(SharedHandle s, Peer peer, HeldReceiver<video::EncodedFrame> frames) {
  rt::AsyncReceiver<video::EncodedFrame> in(s->strand, std::move(*frames));
  while (auto frame = co_await in.recv()) {
    if (auto w = peer->write_video(frame->data, frame->duration, frame->key_frame); !w)
      ZLOG_DEBUG(kTarget, "örnek yazılamadı: ", w.error().chain());
  }
}

// Ends with the session or the sound thread, and then stops the sound thread.
asio::awaitable<void> send_audio(SharedHandle s, Peer peer, SharedFlag stop, HeldReceiver<audio::AudioPacket> packets) {
  auto close = s->close.subscribe(s->strand);
  rt::AsyncReceiver<audio::AudioPacket> in(s->strand, std::move(*packets));
  rt::Notifier wake(s->strand);
  in.add_waker([wake] { wake.notify(); });
  close.add_waker([wake] { wake.notify(); });
  for (;;) {
    if (close.has_changed() || close.closed_without_change()) break;
    if (auto packet = in.try_recv()) {
      if (auto w = peer->write_audio(packet->bytes); !w) ZLOG_DEBUG(kTarget, "ses örneği yazılamadı: ", w.error().chain());
      continue;
    }
    if (in.closed()) break;
    co_await wake.async_wait(asio::use_awaitable);
  }
  stop->store(true);
}

// The local clipboard's changes go to the viewer on the channel in the `clipboard` slot, if any.
asio::awaitable<void> pump_clipboard(SharedHandle s, HeldReceiver<Json> messages) {
  rt::AsyncReceiver<Json> in(s->strand, std::move(*messages));
  while (auto msg = co_await in.recv()) {
    std::shared_ptr<rtc::DataChannel> ch;
    ch = s->clipboard;
    if (ch) (void)ch->send_text(json::dump(*msg));
  }
}

// The panel's disconnect button, on the panel's thread: only raises the close signal.
void disconnect_from_panel(SessionShared& s) {
  ZLOG_INFO(kTarget, "bağlantı ekrandaki kullanıcı tarafından panelden kesildi");
  s.close.send(true);
}

void start_senders(Task& t, sync::Receiver<video::EncodedFrame> frames, sync::Receiver<video::VideoStreamInfo> infos) {
  auto s = t.shared;
  auto peer = t.peer;
  auto info_rx = std::make_shared<sync::Receiver<video::VideoStreamInfo>>(std::move(infos));
  auto frame_rx = std::make_shared<sync::Receiver<video::EncodedFrame>>(std::move(frames));
  spawn(s, [s, info_rx] { return send_video_info(s, info_rx); });
  spawn(s, [s] { return send_cursor(s); });
  spawn(s, [s, peer, frame_rx] { return send_video(s, peer, frame_rx); });
}

// Once the viewer is accepted: input, picture, sound, panel and clipboard.
Status start_media(Task& t) {
  if (t.media_started) return {};
  t.media_started = true;
  auto s = t.shared;
  {
    std::lock_guard lock(s->app->active_session_lock);
    if (s->app->active_session) s->app->active_session->authenticated = true;
  }
  capture::MonitorInfo monitor;
  monitor = s->monitor;
  auto input = t.env->start_input(monitor);
  if (!input) return std::move(input).error();
  s->input = std::move(*input);
  if (!t.peer->negotiated_payload_type(rtc::MediaKind::video)) return Error("H.264 anlaşılamadı (izleyici desteklemiyor)");
  if (!t.peer->ssrc(rtc::MediaKind::video)) return Error("SSRC yok");
  auto [frames_tx, frames_rx] = sync::make_channel<video::EncodedFrame>(2);
  auto [infos_tx, infos_rx] = sync::make_channel<video::VideoStreamInfo>();
  if (!t.env->start_video(s->video, std::move(frames_tx), std::move(infos_tx)))
    return Error("video iş parçacığı başlatılamadı");
  start_senders(t, std::move(frames_rx), std::move(infos_rx));

  if (t.has_audio) {
    if (!t.peer->negotiated_payload_type(rtc::MediaKind::audio)) {
      ZLOG_INFO(kTarget, "ses anlaşılamadı; yalnız görüntü gönderiliyor");
    } else if (t.peer->ssrc(rtc::MediaKind::audio)) {
      auto [sound_tx, sound_rx] = sync::make_channel<audio::AudioPacket>(25);
      auto stop = std::make_shared<std::atomic<bool>>(false);
      t.env->start_audio(stop, s->sound_on, std::move(sound_tx));
      auto peer = t.peer;
      auto packets = std::make_shared<sync::Receiver<audio::AudioPacket>>(std::move(sound_rx));
      spawn(s, [s, peer, stop, packets] { return send_audio(s, peer, stop, packets); });
    }
  }

  std::string language, name;
  {
    std::shared_lock lock(s->app->config_lock);
    language = s->app->config.language;
  }
  name = s->viewer_name;
  auto callback = std::make_shared<const std::function<void()>>([s] { disconnect_from_panel(*s); });
  auto handle = panel::PanelHandle::create();
  t.env->start_panel(panel::panel_texts(language, name), callback, handle.share());
  if (t.panel_slot) t.panel_slot->release();
  t.panel_slot = std::move(handle);

  auto [clip_tx, clip_rx] = sync::make_channel<Json>();
  if (!t.env->start_clipboard_watcher(s->stop, std::move(clip_tx))) return Error("pano iş parçacığı başlatılamadı");
  auto clip_messages = std::make_shared<sync::Receiver<Json>>(std::move(clip_rx));
  spawn(s, [s, clip_messages] { return pump_clipboard(s, clip_messages); });
  return {};
}

enum class Turn { go_on, end };

asio::awaitable<Turn> handle_signal(Task& t, bool& signalling_open, const std::optional<SteadyClock::time_point>& disconnected_since,
                                    std::optional<Json> item) {
  const bool ok = t.shared->authenticated.load() && !disconnected_since;
  if (!item) {
    if (ok) {
      ZLOG_INFO(kTarget, "sinyal bağlantısı kapandı; oturum P2P üzerinden sürüyor");
      signalling_open = false;
      co_return Turn::go_on;
    }
    ZLOG_INFO(kTarget, "sinyal bağlantısı kapandı");
    co_return Turn::end;
  }
  const protocol::SignalMessage signal = protocol::read_signal(*item);
  if (std::holds_alternative<protocol::signal::Bye>(signal)) {
    if (ok) {
      ZLOG_INFO(kTarget, "izleyici sinyal sunucusundan ayrıldı; oturum sürüyor");
      signalling_open = false;
      co_return Turn::go_on;
    }
    ZLOG_INFO(kTarget, "izleyici bye gönderdi (sinyal)");
    co_return Turn::end;
  }
  if (const auto* message = std::get_if<protocol::signal::CandidateMessage>(&signal)) {
    const std::optional<rtc::Candidate>& c = message->candidate;
    if (!c) co_return Turn::go_on;
    if (protocol::is_loopback_candidate(c->candidate)) {
      ZLOG_DEBUG(kTarget, "geri döngü adresli aday yok sayıldı");
      co_return Turn::go_on;
    }
    if (c->candidate.empty()) co_return Turn::go_on;
    if (auto added = t.peer->add_remote_candidate(*c); !added)
      ZLOG_DEBUG(kTarget, "aday eklenemedi: ", added.error().chain());
  }
  co_return Turn::go_on;
}

// What the run loop serves, one source each; every pass starts at a random one so that no busy source
// starves the others.
enum class Source : int { host_close, session_close, signalling, peer_state, data_channel, notice, tick };
constexpr int kSources = 7;
static_assert(kSources == static_cast<int>(Source::tick) + 1);

// The worker threads see these at their next turn; the teardown joins them.
void stop_media(SessionShared& s) {
  s.video->stop_request.store(true);
  s.stop->store(true);
  s.sound_on->store(false);
}

bool host_stopping(state::AppState& app) {
  std::lock_guard lock(app.active_session_lock);
  return app.admissions_closed;
}

// The run loop; its result is the session's (an error only from the media start or a channel the
// viewer may not open).
asio::awaitable<Status> run_loop(Task& t) {
  auto& s = *t.shared;
  rt::Notifier wake(t.strand);
  auto notify = [wake] { wake.notify(); };
  t.req.from_viewer.add_waker(notify);
  t.states.set_waker(notify);
  t.channels.set_waker(notify);
  t.notices.set_waker(notify);
  t.host_close.add_waker(notify);
  t.session_close.add_waker(notify);

  bool signalling_open = true;
  std::optional<SteadyClock::time_point> disconnected_since;
  std::optional<SteadyClock::time_point> accepted_at;
  const auto verification_deadline = t.clock().now() + 60s;
  auto next_tick = t.clock().now();
  std::minstd_rand rng(std::random_device{}());

  for (;;) {
    const int start = static_cast<int>(rng() % kSources);
    bool served = false;
    for (int k = 0; k < kSources && !served; ++k) {
      switch (static_cast<Source>((start + k) % kSources)) {
        case Source::host_close:
          if (t.host_close.take_change() || t.host_close.closed_without_change()) {
            // The viewer gets no picture or sound after "closed": the media threads stop now and end
            // while the message travels, instead of taking the processor from the close after it.
            stop_media(s);
            note_ending(t, "kapanış iletisi gönderiliyor");
            send_json(s, Json{{"t", "closed"}, {"reason", "host"}});
            // The teardown closes the peer, and its channels, next: the message is let go to the stack
            // first, and the viewer's answer (its bye) awaited, since a viewer's stack drops what it has
            // not yet delivered on a channel whose end arrives.
            std::shared_ptr<rtc::DataChannel> control;
            control = s.control;
            const auto limit = SteadyClock::now() + kCloseMessageLimit;
            auto answered = [&] { return t.session_close.has_changed() || t.session_close.closed_without_change(); };
            while (control && (control->buffered_amount() > 0 || !answered()) && SteadyClock::now() < limit) {
              asio::steady_timer pause(t.strand, 10ms);
              co_await pause.async_wait(asio::use_awaitable);
            }
            ZLOG_INFO(kTarget, "oturum host tarafından kapatıldı");
            co_return Status{};
          }
          break;
        case Source::session_close:
          if (t.session_close.take_change() || t.session_close.closed_without_change()) {
            ZLOG_INFO(kTarget, "kontrol kanalı kapandı ya da izleyici ayrıldı");
            co_return Status{};
          }
          break;
        case Source::signalling:
          if (!signalling_open) break;
          if (auto item = t.req.from_viewer.try_recv()) {
            served = true;
            auto op = handle_signal(t, signalling_open, disconnected_since, std::move(item));
            if (co_await std::move(op) == Turn::end) co_return Status{};
          } else if (t.req.from_viewer.closed()) {
            served = true;
            auto op = handle_signal(t, signalling_open, disconnected_since, std::nullopt);
            if (co_await std::move(op) == Turn::end) co_return Status{};
          }
          break;
        case Source::peer_state:
          if (auto st = t.states.try_recv()) {
            served = true;
            ZLOG_INFO(kTarget, "bağlantı durumu: ", rtc::to_string(*st));
            if (*st == rtc::PeerState::connected) disconnected_since.reset();
            if (*st == rtc::PeerState::disconnected) disconnected_since = t.clock().now();
            if (*st == rtc::PeerState::failed || *st == rtc::PeerState::closed) {
              std::optional<Error> refused;
              {
                std::lock_guard l(t.events->lock);
                refused = t.events->channel_refused;
              }
              if (refused) co_return *std::move(refused);
              co_return Status{};
            }
          }
          break;
        case Source::data_channel:
          if (auto ch = t.channels.try_recv()) {
            served = true;
            t.opened.push_back(*ch);
            spawn(t.shared, [sh = t.shared, c = *ch]() { return handle_channel(sh, c); });
          }
          break;
        case Source::notice:
          if (!t.notices_open) break;
          if (auto n = t.notices.try_recv()) {
            served = true;
            if (!accepted_at) accepted_at = t.clock().now();
            if (auto r = start_media(t); !r) co_return r;
          } else if (t.notices.closed()) {
            t.notices_open = false;
          }
          break;
        case Source::tick: {
          const auto now = t.clock().now();
          if (now < next_tick) break;
          served = true;
          next_tick = std::max(next_tick + 1s, now);
          const Supervised watched{disconnected_since, s.last_ping, accepted_at, s.authenticated.load(),
                                   verification_deadline};
          switch (supervise(watched, now)) {
            case Verdict::go_on: break;
            case Verdict::connection_lost:
              ZLOG_INFO(kTarget, "bağlantı geri gelmedi");
              co_return Status{};
            case Verdict::no_ping:
              ZLOG_INFO(kTarget, "izleyiciden ", 30, " sn ping gelmedi; oturum kapatılıyor");
              co_return Status{};
            case Verdict::not_verified:
              ZLOG_INFO(kTarget, "doğrulama zaman aşımı");
              co_return Status{};
          }
          break;
        }
      }
    }
    if (served) continue;
    const auto now = t.clock().now();
    asio::steady_timer timer(t.strand, next_tick > now ? t.clock().real(next_tick - now) : SteadyClock::duration{0});
    co_await (wake.async_wait(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
  }
}

// The peer's stack threads stop, and its callbacks stop reaching this strand, once its close completes.
asio::awaitable<void> close_peer(Task& t) {
  if (!t.peer) co_return;
  auto closed = await_rtc<bool>([&](auto done) { t.peer->close([done] { done(true); }); });
  co_await std::move(closed);
}

asio::awaitable<void> teardown(Task& t) {
  auto& s = *t.shared;
  note_ending(t, "medya durduruluyor");
  stop_media(s);
  {
    if (s.input) {
      s.input->try_send(input::Event{input::ReleaseAll{}});
      s.input->try_send(input::Stop{});
      s.input.reset();
    }
  }
  // Senders waiting on the session's close signal end now, whichever way the session ended.
  s.close.send(true);
  note_ending(t, "WebRTC bağlantısı kapatılıyor");
  co_await close_peer(t);
  // The panel's thread ends once its window is closed.
  if (t.panel_slot) {
    t.panel_slot->release();
    t.panel_slot.reset();
  }
  // The worker threads end once they see the stop flags, the closed queues and the closed panel: join
  // them before the session is over, so that nothing of it runs beside the next one. One slower than
  // usual (a busy machine, a slow clipboard owner) is named and waited for; only one that hangs is left.
  if (t.env->join_workers) {
    note_ending(t, "iş parçacıkları bekleniyor");
    auto join = rt::run_blocking(*t.env->blocking, [env = t.env] { return env->join_workers(kWorkerJoinLimit); });
    std::vector<std::string> left = co_await std::move(join);
    if (!left.empty()) {
      note_ending(t, cat("iş parçacıkları bekleniyor (", listed(left), ")"));
      ZLOG_WARN(kTarget, left.size(), " iş parçacığı ", kWorkerJoinLimit.count(), " ms içinde bitmedi (", listed(left),
                "); bekleniyor");
      auto rest = rt::run_blocking(*t.env->blocking, [env = t.env] { return env->join_workers(kWorkerHangLimit); });
      left = co_await std::move(rest);
      if (!left.empty())
        ZLOG_ERROR(kTarget, left.size(), " iş parçacığı ", kWorkerHangLimit.count() / 1000, " sn içinde de bitmedi (",
                   listed(left), ")");
    }
  }
  t.events->silence();
  // A password a viewer got in with opens nothing after the session. A host that is stopping takes its
  // password with it: the key derivation, the costliest step of the end, is not spent on it.
  if (s.authenticated.load() && !host_stopping(*s.app)) state::regenerate_temp_password(*s.app);
  // The peer reports nothing more after its close: let the channel readers go.
  for (auto& ch : t.opened) ch->set_handlers({});
  t.opened.clear();
}

asio::awaitable<Status> run_session(SessionRequest& req, state::CloseReceiver& host_close, SessionEnvHandle env, Strand strand) {
  ZLOG_INFO(kTarget, "yeni oturum ", req.sid, " (", req.via, ", ", state::remote_text(req.remote), ")");
  Task t{req, host_close, std::move(env), strand};
  Status result;
  std::exception_ptr failure;
  try {
    result = co_await negotiate(t);
    if (result && t.shared) result = co_await run_loop(t);
  } catch (...) {
    failure = std::current_exception();
  }
  // However it ended, nothing the session started outlives it: a negotiation that failed after the peer
  // was made closes the peer too, which otherwise would go on posting to this strand in the background.
  if (t.shared) {
    co_await teardown(t);
  } else {
    note_ending(t, "WebRTC bağlantısı kapatılıyor");
    co_await close_peer(t);
    if (t.events) t.events->silence();
  }
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

}  // namespace

std::string default_bind_addr(const std::optional<std::string>& udp_bind) { return udp_bind.value_or("0.0.0.0:0"); }

Error held_media_port(Error e, const std::optional<std::string>& udp_bind) {
  if (!udp_bind) return e;
  const auto colon = udp_bind->rfind(':');
  std::uint16_t port = 0;
  if (colon == std::string::npos ||
      std::from_chars(udp_bind->data() + colon + 1, udp_bind->data() + udp_bind->size(), port).ec != std::errc() || port == 0)
    return e;
  if (auto holder = conn::udp_holder(port)) return std::move(e).context(std::move(*holder));
  return e;
}

asio::awaitable<Status> admit_viewer(SessionRequest request, SessionEnvHandle env) {
  auto ex = co_await asio::this_coro::executor;
  auto host_close = state::make_close_signal(ex);
  auto& close_rx = host_close.second;
  auto& app = *request.app;
  {
    std::lock_guard lock(app.active_session_lock);
    if (app.admissions_closed) co_return Error("host kapanıyor");
    if (app.active_session) {
      request.to_viewer.try_send(Json{{"type", "bye"}, {"reason", "busy"}});
      co_return Error("başka bir oturum etkin");
    }
    app.active_session = state::ActiveSession{request.sid, request.via, state::remote_text(request.remote), state::unix_now(), false,
                                       std::move(host_close.first)};
  }
  Strand strand = asio::make_strand(ex);
  // An exception inside the session ends it like an error; it never reaches the caller's task.
  auto session = asio::co_spawn(strand, run_session(request, close_rx, env, strand), asio::as_tuple(asio::use_awaitable));
  auto outcome = co_await std::move(session);
  Status result = std::get<1>(outcome);
  if (auto failure = std::get<0>(outcome)) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      result = Error(e.what());
    } catch (...) {
      result = Error("beklenmeyen hata");
    }
  }
  request.to_viewer.try_send(Json{{"type", "bye"}});
  {
    std::lock_guard lock(app.active_session_lock);
    app.active_session.reset();
  }
  if (env->release_memory) env->release_memory();
  if (result) ZLOG_INFO(kTarget, "oturum bitti");
  else ZLOG_WARN(kTarget, "oturum hatayla bitti: ", result.error().chain());
  co_return result;
}

}  // namespace zelk::session
