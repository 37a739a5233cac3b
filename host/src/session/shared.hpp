#pragma once
// The per-session record shared by the session task, the channel readers and the senders. All of them
// are coroutines on the session's strand, so the plain fields below need no lock: they are touched on
// the strand only. The fields marked "crosses threads" are also reached from the capture, sound and
// panel threads or the blocking pool, and are atomic or safe to use from any thread themselves.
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
  // Set before the record is shared, read-only after.
  std::string sid;
  std::string peer_key;
  SessionEnvHandle env;
  Strand strand;

  // Crosses threads: each has its own locks or is safe from any thread.
  state::AppStateHandle app;
  std::shared_ptr<rtc::Peer> peer;
  std::shared_ptr<video::VideoControl> video;                                      // the video thread's
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);  // sound, clipboard
  SharedFlag sound_on = std::make_shared<std::atomic<bool>>(true);                 // the sound thread's
  sync::Sender<Notice> auth_notice;
  state::CloseSender close;                                                        // the panel's button
  std::atomic<bool> authenticated{false};

  // The strand only.
  std::uint32_t failed_attempts = 0;
  std::optional<input::InputSender> input;
  std::shared_ptr<rtc::DataChannel> control;
  std::shared_ptr<rtc::DataChannel> clipboard;
  std::string viewer_name;
  FileTransfers files;
  capture::MonitorInfo monitor;
  std::optional<SteadyClock::time_point> last_ping;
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
