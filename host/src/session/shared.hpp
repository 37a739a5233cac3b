#pragma once
// The per-session record shared by the session task, the channel readers, the senders, the capture
// threads' callbacks and the panel's button. Every field that changes has its own lock, except the
// atomic flags; no lock is held across a wait.
#include <array>
#include <atomic>
#include <mutex>
#include <optional>

#include <boost/asio/strand.hpp>

#include "state/close_signal.hpp"
#include "session/session.hpp"

namespace zelk::session {

using Strand = asio::strand<asio::any_io_executor>;
struct Notice {};

struct SessionShared {
  std::string sid;
  std::string peer_key;
  state::AppStateHandle app;
  SessionEnvHandle env;
  Strand strand;
  std::shared_ptr<rtc::Peer> peer;
  std::shared_ptr<video::VideoControl> video;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  SharedFlag sound_on = std::make_shared<std::atomic<bool>>(true);
  sync::Sender<Notice> auth_notice;
  state::CloseSender close;

  std::mutex failed_attempts_lock;
  std::uint32_t failed_attempts = 0;
  std::mutex input_lock;
  std::optional<input::InputSender> input;
  std::mutex control_lock;
  std::shared_ptr<rtc::DataChannel> control;
  std::mutex clipboard_lock;
  std::shared_ptr<rtc::DataChannel> clipboard;
  std::mutex viewer_name_lock;
  std::string viewer_name;
  std::mutex files_lock;
  FileTransfers files;
  std::mutex monitor_lock;
  capture::MonitorInfo monitor;
  std::mutex last_ping_lock;
  std::optional<SteadyClock::time_point> last_ping;
  std::atomic<bool> authenticated{false};
  std::mutex challenge_lock;
  std::optional<std::array<std::uint8_t, 32>> challenge;

  explicit SessionShared(Strand s) : strand(std::move(s)) {}
  const SessionClock& clock() const { return env->clock; }
};

using SharedHandle = std::shared_ptr<SessionShared>;

// Sends one control message on the channel in the `control` slot; nothing when none is open. A message
// the channel cannot carry (closed, larger than the viewer accepts) is dropped.
void send_json(SessionShared& s, const Json& value);

// The reader of one data channel; runs until the channel closes.
asio::awaitable<void> handle_channel(SharedHandle s, std::shared_ptr<rtc::DataChannel> channel);

// Handles the viewer's "auth" message (awaited by the control reader).
asio::awaitable<void> authenticate_viewer(SharedHandle s, Json message);

// Waits `d` of session time on the session's strand.
asio::awaitable<void> session_sleep(const SessionShared& s, SteadyClock::duration d);

// Starts a detached coroutine on the session's strand; an exception inside ends only that coroutine.
void spawn(const SharedHandle& s, std::function<asio::awaitable<void>()> body);

}  // namespace zelk::session
