// The session's outside world on this system: the real capture, encoder, input, sound, clipboard,
// panel and Wake-on-LAN modules.
#include <malloc.h>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/capture.hpp"
#include "clipboard/clipboard.hpp"
#include "encoder/encoder.hpp"
#include "log/log.hpp"
#include "platform/approval.hpp"
#include "platform/cursor.hpp"
#include "session/approval.hpp"
#include "service/runtime.hpp"
#include "session/session.hpp"
#include "zelk/thread.hpp"

namespace zelk::session {
namespace {

// The worker threads of the sessions so far that have not been joined yet.
std::mutex g_workers_mu;
std::vector<WorkerThread> g_workers;

// Keeps a started worker for joining at the session's end.
void keep_worker(WorkerThread worker) {
  std::lock_guard lock(g_workers_mu);
  g_workers.push_back(std::move(worker));
}

// Starts `body` on a named worker thread, joined at the session's end; false when the system refuses a
// thread.
template <class F>
bool start_worker(const char* name, F body) {
  try {
    keep_worker(WorkerThread(name, std::move(body)));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

std::vector<std::string> join_session_workers(std::chrono::milliseconds limit) {
  std::vector<WorkerThread> workers;
  {
    std::lock_guard lock(g_workers_mu);
    workers.swap(g_workers);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<WorkerThread> running;
  for (auto& w : workers)
    if (!w.join_until(deadline)) running.push_back(std::move(w));
  // Still running: looked at again by the next call.
  std::vector<std::string> left;
  std::lock_guard lock(g_workers_mu);
  for (auto& w : running) {
    left.push_back(w.name());
    g_workers.push_back(std::move(w));
  }
  return left;
}

// A session's capture, encoder and pipeline allocate and free tens of MB of large blocks. glibc raises
// its mmap threshold each time such a block is freed, so the next session's buffers would come from
// arena space instead of their own mappings, and the arenas keep freed space: a long-running host
// would grow by about one session's worth after every session. A fixed threshold keeps large blocks in
// mappings that go back to the system when freed; the trim hands back what the arenas still hold once
// a session has ended.
void keep_large_blocks_out_of_arenas() { ::mallopt(M_MMAP_THRESHOLD, 128 * 1024); }
void release_free_memory() { ::malloc_trim(0); }

}  // namespace

std::shared_ptr<SessionEnv> SessionEnv::system(asio::thread_pool& blocking) {
  keep_large_blocks_out_of_arenas();
  auto env = std::make_shared<SessionEnv>();
  env->blocking = &blocking;
  env->list_monitors = [] { return capture::list_monitors(); };
  env->av1_available = [] { return encoder::av1_available(); };
  env->list_adapters = [] { return wol::list_adapters(); };
  env->send_magic_packet = [](const std::string& mac, const std::optional<std::string>& bcast) {
    return wol::send_magic_packet(mac, bcast);
  };
  env->request_sas = [] { return service::request_sas(); };
  env->ask_local_user = [](const std::string& language, const std::string& name) {
    return platform::ask_yes_no(approval_prompt(language, name));
  };
  env->cursor_position = [] { return platform::cursor_position(); };
  env->start_input = [](capture::MonitorInfo m) { return input::start_input_thread(std::move(m), keep_worker); };
  env->start_video = [](std::shared_ptr<video::VideoControl> control, sync::Sender<video::EncodedFrame> frames,
                        sync::Sender<video::VideoStreamInfo> infos) {
    return start_worker("zelk-video", [control = std::move(control), frames = std::move(frames),
                                     infos = std::move(infos)]() mutable {
      video::run_video_thread(std::move(control), std::move(frames), std::move(infos));
      // The capturer and the encoder are gone now, often after the session itself has ended.
      release_free_memory();
    });
  };
  env->start_audio = [](SharedFlag stop, SharedFlag sound_on, audio::AudioSender out) {
    return start_worker("zelk-audio", [stop = std::move(stop), sound_on = std::move(sound_on), out = std::move(out)]() mutable {
      audio::run_audio_thread(std::move(stop), std::move(sound_on), std::move(out));
    });
  };
  env->start_panel = [](panel::PanelTexts texts, panel::DisconnectCallback cb, panel::PanelHandle handle) {
    return panel::start_panel_thread(std::move(texts), std::move(cb), std::move(handle), keep_worker);
  };
  env->start_clipboard_watcher = [](std::shared_ptr<const std::atomic<bool>> stop, sync::Sender<Json> out) {
    return start_worker("zelk-clipboard", [stop = std::move(stop), out = std::move(out)]() mutable {
      clipboard::run_clipboard_watcher(std::move(stop), std::move(out));
    });
  };
  env->set_clipboard_text = [](std::string text) { clipboard::set_clipboard_text(std::move(text)); };
  env->release_memory = release_free_memory;
  env->join_workers = join_session_workers;
  return env;
}

}  // namespace zelk::session
