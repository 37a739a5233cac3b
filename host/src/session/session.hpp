#pragma once
// One remote session on the host: admission, the WebRTC peer, the viewer's proof and approval, the
// data channels, the media once the viewer is accepted, supervision and teardown.
//
// Threads: every coroutine of a session runs on the session's strand; the WebRTC layer posts its
// events there. Capture, sound, input, clipboard and panel run on threads of their own and talk to the
// session only through queues and atomic flags. Blocking work goes to the runtime's blocking pool.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "audio/audio.hpp"
#include "capture/monitor.hpp"
#include "input/input.hpp"
#include "panel/panel.hpp"
#include "session/files.hpp"
#include "session/request.hpp"
#include "video/video.hpp"
#include "wol/wol.hpp"
#include "zelk/rtc/peer.hpp"

namespace zelk::session {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

// The session's sense of time. Tests run the long limits (30 s offer, 60 s proof, 15 s lost
// connection, 30 s ping) faster with scale > 1: virtual time passes `scale` times as fast as real time.
// Or, with the test hooks, they let a stretch of it pass at once with `skip`, once the steps before are
// done, so that a slow machine cannot reach a limit that the test does not mean to reach.
struct SessionClock {
  double scale = 1.0;
  SteadyClock::time_point origin = SteadyClock::now();
  SteadyClock::time_point now() const;
  // The real time to wait for a virtual duration.
  SteadyClock::duration real(SteadyClock::duration d) const;
#ifdef ZELK_TEST_HOOKS
  // Moves virtual time on by `d` at once; the session's supervision sees it at its next look, which
  // comes every second of virtual time.
  void skip(SteadyClock::duration d) const { skipped->fetch_add(d.count()); }

 private:
  std::shared_ptr<std::atomic<SteadyClock::rep>> skipped = std::make_shared<std::atomic<SteadyClock::rep>>(0);
#endif
};

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// What a session needs of the rest of the host; the system one uses the real modules, tests replace
// pieces.
struct SessionEnv {
  std::function<std::vector<capture::MonitorInfo>()> list_monitors;
  std::function<bool()> av1_available;
  std::function<std::vector<wol::WakeAdapter>()> list_adapters;
  std::function<bool(const std::string& mac, const std::optional<std::string>& bcast)> send_magic_packet;
  std::function<bool()> request_sas;
  // The approval prompt: (language, display name) -> accepted.
  std::function<bool(const std::string&, const std::string&)> ask_local_user;
  std::function<std::optional<std::pair<int, int>>()> cursor_position;

  std::function<Result<input::InputSender>(capture::MonitorInfo)> start_input;
  std::function<bool(std::shared_ptr<video::VideoControl>, sync::Sender<video::EncodedFrame>,
                     sync::Sender<video::VideoStreamInfo>)>
      start_video;
  std::function<bool(SharedFlag stop, SharedFlag sound_on, audio::AudioSender)> start_audio;
  std::function<bool(panel::PanelTexts, panel::DisconnectCallback, panel::PanelHandle)> start_panel;
  std::function<bool(std::shared_ptr<const std::atomic<bool>> stop, sync::Sender<Json>)> start_clipboard_watcher;
  std::function<void(std::string)> set_clipboard_text;
  // Runs once a session has ended and its peer is closed: hands the memory the session freed back to
  // the system (empty: nothing to do).
  std::function<void()> release_memory;
  // Runs once a session's stop flags are set and its peer is closed: joins the worker threads that
  // start_input, start_video, start_audio, start_panel and start_clipboard_watcher started, waiting at
  // most `limit` for them; one that has not ended by then is kept for the next call (empty: nothing to
  // join). Returns the names of those still running.
  std::function<std::vector<std::string>(std::chrono::milliseconds limit)> join_workers;
  // Where received files go (the download folder when empty).
  std::optional<std::filesystem::path> download_folder;

  SessionClock clock;
  asio::thread_pool* blocking = nullptr;
  // Tests: receives a sender into the session's peer-state queue once the peer exists, to play states
  // that a real network takes long to produce (a lost connection, a failure).
  std::function<void(sync::Sender<rtc::PeerState>)> peer_state_tap;

  // The real modules, blocking work on `blocking`.
  static std::shared_ptr<SessionEnv> system(asio::thread_pool& blocking);
};

using SessionEnvHandle = std::shared_ptr<const SessionEnv>;

// Turns the viewer away ("busy") while a session runs; otherwise records the session, runs it to its
// end and empties the slot. Completes with the session's result, or "başka bir oturum etkin".
asio::awaitable<Status> admit_viewer(SessionRequest request, SessionEnvHandle env);

// The bind address for the peer's media: the request's, or "0.0.0.0:0" (any free port).
std::string default_bind_addr(const std::optional<std::string>& udp_bind);
// A session that could not have its media port (`udp_bind`, the direct port's UDP side) says whose
// socket holds it, where another uid's does.
Error held_media_port(Error e, const std::optional<std::string>& udp_bind);

}  // namespace zelk::session
