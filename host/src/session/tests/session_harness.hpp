#pragma once
// A scripted viewer for session tests: a real offerer peer from the WebRTC layer that drives a real
// host session (admission, negotiation, channels) over the test's private network, with fake capture
// threads behind the session.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "runtime/runtime.hpp"
#include "session/session.hpp"
#include "support/loopback.hpp"

namespace zelk::session::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Everything the fake capture threads were asked to do.
struct FakeMedia {
  std::mutex mu;
  std::vector<input::InputCommand> input;
  std::shared_ptr<video::VideoControl> video;
  std::optional<sync::Sender<video::EncodedFrame>> frames;
  std::optional<sync::Sender<video::VideoStreamInfo>> infos;
  std::vector<std::string> clipboard_set;
  std::vector<panel::PanelTexts> panels;
  std::vector<panel::PanelHandle> panel_handles;
  std::optional<sync::Sender<Json>> clipboard_out;
  std::shared_ptr<const std::atomic<bool>> clipboard_stop;
  SharedFlag audio_stop, sound_on;
  int prompts = 0;
  bool approve = true;
  bool fail_video = false;
  std::optional<sync::Sender<rtc::PeerState>> states;
  std::optional<std::pair<int, int>> cursor;
  std::shared_ptr<std::atomic<bool>> input_thread_running = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::thread> input_threads;
};

class Harness {
 public:
  explicit Harness(double clock_scale = 1.0);
  ~Harness();

  // Admits a viewer: the session runs until it ends; the future gives its result.
  std::future<Status> admit(std::string sid = "s1", bool connect_viewer = true);
  // The viewer's offer and candidates; its channels open.
  bool connect();
  bool wait_channels_open();

  void send(const std::string& label, const Json& value);
  void send_raw(const std::string& label, std::string_view text);
  void signal(const Json& value);  // to the session's inbound queue
  void close_signalling();
  std::optional<Json> next_control(std::chrono::milliseconds limit = 20s);
  // Control messages of kind `t`, skipping others (for example "video" or "cursor").
  std::optional<Json> next_control_of(const std::string& t, std::chrono::milliseconds limit = 20s);
  std::vector<Json> signals_seen();
  // hello, challenge, proof with this password; the reply to the proof.
  std::optional<Json> authenticate(const std::string& password, const std::string& name = "Ayşe");
  std::string offer_fingerprint, answer_fingerprint;

  bool log_has(const std::string& line);
  std::vector<std::string> log_lines();

  rt::Runtime runtime{4, 4};
  fs::path dir;
  state::AppStateHandle app;
  std::shared_ptr<SessionEnv> env;
  FakeMedia media;
  std::shared_ptr<rtc::Peer> viewer;
  std::map<std::string, std::shared_ptr<rtc::DataChannel>> channels;
  rtc::test::SerialExecutor viewer_exec;
  sync::Sender<Json> to_host;
  std::optional<sync::Receiver<Json>> from_host;
  std::vector<rtc::EncodedUnit> media_seen;

 private:
  void pump();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Json> control_;
  std::vector<Json> signals_;
  std::vector<std::string> log_;
  std::map<std::string, bool> open_;
  std::thread pump_thread_;
  std::atomic<bool> quit_{false};
};

// Threads whose name begins with "zelk-" other than the runtime's own workers.
int session_threads();

// The names of the process's threads (GStreamer names a pad's task thread after the pad), sorted.
std::vector<std::string> thread_names();
// The process's open descriptors.
int open_descriptors();

}  // namespace zelk::session::test
