#include "clipboard/clipboard.hpp"

#include <mutex>
#include <system_error>
#include <thread>

#include "zelk/thread.hpp"

namespace zelk::clipboard {

namespace {
std::mutex g_remote_mutex;
std::optional<std::string> g_last_remote_text;  // guarded by g_remote_mutex
}  // namespace

void remember_remote_text(std::string_view text) {
  std::string copy(text);  // built outside the lock: texts reach a megabyte
  std::lock_guard lock(g_remote_mutex);
  g_last_remote_text = std::move(copy);
}

bool is_last_remote_text(std::string_view text) {
  std::lock_guard lock(g_remote_mutex);
  return g_last_remote_text && *g_last_remote_text == text;
}

void run_watcher(const std::atomic<bool>& stop, sync::Sender<Json>& out, const WatcherEnv& env) {
  std::optional<std::string> last_seen;
  if (auto first = env.read()) last_seen = std::move(first->text);
  while (!stop.load()) {
    env.pause();
    auto now = env.read();
    if (!now || now->text == last_seen) continue;
    last_seen = now->text;
    // What the host's own owner serves came from the viewer, whatever text came later.
    if (now->set_by_host || is_last_remote_text(now->text)) continue;
    if (now->text.size() > kMaxTextBytes) continue;
    out.try_send(Json{{"t", "text"}, {"s", std::move(now->text)}});  // a closed queue drops it
  }
}

void run_clipboard_watcher(std::shared_ptr<const std::atomic<bool>> stop, sync::Sender<Json> out) {
  if (!stop) return;
  std::shared_ptr<platform::ClipboardReader> reader = platform::open_clipboard_reader();
  // A stop ends the pause between two looks at once: the session's end waits for this thread.
  const WatcherEnv env{[reader] { return reader->read_text(); }, [stop] { sleep_unless(*stop, kPollInterval); }};
  run_watcher(*stop, out, env);
}

bool start_clipboard_watcher(std::shared_ptr<const std::atomic<bool>> stop, sync::Sender<Json> out) {
  try {
    std::thread([stop = std::move(stop), out = std::move(out)]() mutable {
      run_clipboard_watcher(std::move(stop), std::move(out));
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void set_clipboard_text(std::string text) {
  if (text.size() > kMaxTextBytes) return;
  // Remembered on the owner's thread right before the text is offered, so the watcher can never see
  // the text on the clipboard while another viewer text is the remembered one.
  platform::post_clipboard_text(std::move(text), [](const std::string& t) { remember_remote_text(t); });
}

}  // namespace zelk::clipboard
