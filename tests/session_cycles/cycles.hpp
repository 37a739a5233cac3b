#pragma once
// Sessions in a row against one real zelk-host process in direct mode, with a C++ viewer: the WebRTC
// layer's offerer peer behind the direct WebSocket, the password proof on the control channel and the
// picture received until the session ends. After each session the host's resident memory, threads, open
// files and the lines it added to host.log are read from outside the process.
//
// Runs inside scripts/testenv/with-netns (the viewer reaches the host through the namespace's veth
// address, as a viewer on the same network does), with-xvfb and with-pulse.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "zelk/error.hpp"
#include "zelk/json.hpp"

namespace zelk::cycles {

// One zelk-host process with a fresh configuration folder: no signalling server, direct mode and the
// local API on fixed ports (the namespace is private). Ended with SIGTERM (then SIGKILL) on destruction.
class HostProcess {
 public:
  // With `cpu`, the host and every thread it starts run on that processor alone.
  static Result<std::unique_ptr<HostProcess>> start(const std::filesystem::path& binary,
                                                    std::optional<int> cpu = std::nullopt);
  // The system service ("--service", built with the test hooks) instead, which starts the per-session
  // agent that serves the viewer, as root, in a console session the test names (this X display and
  // sound server, a home in the test's folder, where the agent's panel file gives its token). The
  // service's system folders are under the test's folder; a datagram socket of the test stands in for
  // the service manager's notification socket. Returns once the agent's local API answers.
  static Result<std::unique_ptr<HostProcess>> start_service(const std::filesystem::path& binary,
                                                            std::optional<int> cpu = std::nullopt);
  ~HostProcess();

  // The host, or the service.
  pid_t pid() const { return pid_; }
  // The process that serves the viewer: the host, or the service's agent.
  pid_t serving_pid() const;
  bool running() const;
  // Sends `signal` and waits until the host has ended (at most a minute, then SIGKILL); the wait status.
  int stop(int signal);
  // The serving process's log.
  const std::filesystem::path& log_file() const { return log_file_; }
  // The service's own log (empty for a host).
  const std::filesystem::path& service_log() const { return service_log_; }
  // GET /api/status; an error when the API does not answer.
  Result<Json> status() const;

  static constexpr int kDirectPort = 21118;
  static constexpr int kApiPort = 21119;

 private:
  HostProcess() = default;
  static Result<std::unique_ptr<HostProcess>> spawn(const std::filesystem::path& binary, std::optional<int> cpu,
                                                    bool service);
  pid_t pid_ = -1;
  std::filesystem::path dir_, log_file_, service_log_;
  std::string token_;
  int notify_fd_ = -1;
};

// What one session did and what the host looked like once it had ended.
struct Sample {
  int session = 0;
  bool ok = false;
  std::string failure;
  int video_units = 0;      // access units the viewer received
  long rss_kb = 0;          // VmRSS
  int threads = 0;
  int open_files = 0;
  int log_lines = 0;        // lines host.log grew by during the session and its teardown
  double seconds = 0;       // from the WebSocket's opening to the host's end of the session
};

struct Figures {
  long rss_kb = 0;
  int threads = 0;
  int open_files = 0;
};
Figures read_figures(pid_t pid);
int count_lines(const std::filesystem::path& file);

// One whole session: connect, authenticate with the host's temporary password, receive the picture for
// `hold` (and on until the first picture, up to a minute) while moving the pointer, leave as the browser
// page does ("bye" on the control channel, then close), wait until the host reports no session, then take
// the figures. Like the browser page, the viewer offers H.264 only unless `offer_av1`.
Sample run_session(HostProcess& host, int number, std::chrono::milliseconds hold, bool offer_av1 = false);

// A session that is still streaming when `mid_stream` runs, `hold` after the host accepted the viewer:
// the viewer neither leaves nor pings after that. `mid_stream` stops the host, say; what the session did
// up to then is the sample's.
Sample run_session_until(HostProcess& host, std::chrono::milliseconds hold, const std::function<void()>& mid_stream);

}  // namespace zelk::cycles
