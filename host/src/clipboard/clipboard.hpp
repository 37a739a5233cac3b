#pragma once
// Clipboard text in step with the viewer, both ways, without echoes.
//
// The session engine, once the viewer is authenticated, runs run_clipboard_watcher on a thread of its
// own and drains its queue into the `clipboard` data channel; every accepted viewer text goes to
// set_clipboard_text, called in arrival order (it only queues the text and returns at once).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clipboard.hpp"
#include "sync/channel.hpp"
#include "zelk/json.hpp"

namespace zelk::clipboard {

// UTF-8 bytes, in both directions.
inline constexpr std::size_t kMaxTextBytes = 1'000'000;
inline constexpr std::chrono::milliseconds kPollInterval{700};

// Sends {"t":"text","s":...} for each text the local user copies, until `stop` is set. The text
// present at the start counts as seen; the last text that came from the viewer is never sent back.
void run_clipboard_watcher(std::shared_ptr<const std::atomic<bool>> stop, sync::Sender<Json> out);

// Starts run_clipboard_watcher on a detached thread; false when the thread cannot start.
bool start_clipboard_watcher(std::shared_ptr<const std::atomic<bool>> stop, sync::Sender<Json> out);

// Puts a viewer's text on the local clipboard and remembers it as the viewer's last text.
void set_clipboard_text(std::string text);

// The watcher with its clipboard and its pause injected.
struct WatcherEnv {
  std::function<std::optional<platform::ClipboardText>()> read;
  std::function<void()> pause;
};
void run_watcher(const std::atomic<bool>& stop, sync::Sender<Json>& out, const WatcherEnv& env);

// The process-wide memory of the viewer's last text; it outlives sessions.
void remember_remote_text(std::string_view text);
bool is_last_remote_text(std::string_view text);

}  // namespace zelk::clipboard
