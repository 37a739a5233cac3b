#pragma once
// What the host's system service needs of the operating system: the service manager's notifications,
// the session at the console, the per-session agent process, the Ctrl+Alt+Del request channel and the
// chord itself, the service process's lock, and the fixed places the installation writes to.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelk/descriptor.hpp"
#include "zelk/error.hpp"

namespace zelk::platform {

// ---- service manager notifications (systemd Type=notify)

// Whether the process was started by a service manager that listens for notifications.
bool has_service_manager();
// One notification ("READY=1", "STOPPING=1", ...); a failure is ignored, as a failed status report is.
void notify_service_manager(const std::string& state);

// A descriptor the service manager passed at the start (LISTEN_FDS), with its name (LISTEN_FDNAMES).
struct NamedDescriptor {
  std::string name;
  int fd;
};
// The descriptors passed to this process, made close-on-exec; the variables are removed. Passed only
// to the process they were meant for (LISTEN_PID).
std::vector<NamedDescriptor> descriptors_from_service_manager();
// Keeps a copy of `fd` in the service manager under `name` (FDSTORE), handed back at the next start;
// false when the manager does not take it.
bool store_with_service_manager(const std::string& name, int fd);
// Drops the copies stored under `name`.
void remove_from_service_manager(const std::string& name);

// ---- the session at the console (seat0's active session)

struct ConsoleSession {
  std::string id;  // empty: no session is attached to the console
  // The session's user; none at the login screen (a greeter session), where no user folders exist.
  std::optional<uid_t> uid;
  gid_t gid = 0;
  // Whose files the session's display and runtime folder are: the user's, or the login screen's own
  // system user; 0 when nobody else's.
  uid_t owner = 0;
  std::string user, home;
  std::string display, xauthority, runtime_dir;

  bool operator==(const ConsoleSession&) const = default;
};

class ConsoleSessions {
 public:
  virtual ~ConsoleSessions() = default;
  virtual ConsoleSession active() = 0;
};

// sd-login. Test builds honour ZELK_TEST_SESSION_FILE: lines "key=value" with id, uid, display,
// xauthority, runtime_dir and home (the owner is the uid); a missing or empty file or no id means no
// session.
std::unique_ptr<ConsoleSessions> make_console_sessions();

// ---- a child process watched through a pidfd

class ChildProcess {
 public:
  ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Ends and reaps a child that is still running, so none is left behind.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Blocks up to `limit`, returning early when the child ends, or when `wake` (a socket, -1: none) has
  // something to read; its exit code once it has ended (128 + signal number for a child ended by a
  // signal). A `wake` whose peer has gone with nothing left to read is not waited on.
  std::optional<int> wait(std::chrono::milliseconds limit, int wake = -1);
  // SIGTERM, up to `grace` for an orderly end, then SIGKILL; the child is reaped. Its exit code when it
  // ended within the grace (or had ended before), nothing when it had to be killed. `meanwhile`, when
  // given, is called every 50 ms or so of the grace.
  std::optional<int> terminate(std::chrono::milliseconds grace, const std::function<void()>& meanwhile = {});

 private:
  pid_t pid_;
  int pidfd_;
  std::optional<int> exit_code_;
};

// fork/exec of argv[0] (an absolute path) with exactly `env`; the child gets SIGKILL when the
// starting thread's process dies, so an agent never outlives its service. Of this process's
// descriptors the child keeps only `inherit` (each under its own number, all >= 3), besides the
// standard streams.
Result<std::unique_ptr<ChildProcess>> spawn_child(const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& env,
                                                  const std::vector<int>& inherit = {});

// ---- Ctrl+Alt+Del

// The root-only folder of the service's named objects ("/run/zelkremote"); test builds move it below
// ZELK_TEST_ROOT.
std::filesystem::path service_run_dir();

// The service's end of the request channel: a FIFO it creates (0600, root-owned folder) and removes
// when it goes.
class SasRequests {
 public:
  SasRequests(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}
  SasRequests(const SasRequests&) = delete;
  SasRequests& operator=(const SasRequests&) = delete;
  ~SasRequests();
  // Reads everything posted since the last call; true when anything was. Several posts count as one.
  bool take();

 private:
  int read_fd_;
  int write_fd_;  // kept open so the FIFO never reports end of file between posts
};
Result<std::unique_ptr<SasRequests>> create_sas_requests();

// The agent's end: true when a running service took the request.
bool post_sas_request();

// ---- the service process's sign of life

// The service holds an exclusive lock on "ZelkRemote.lock" in the root-only run folder from before it
// guards any port to the end of its process; the kernel drops it with the process's last descriptor,
// however the process ends. The service does not run without it.
// Takes that lock for this process, for the rest of its life: false while another process holds it.
Result<bool> take_service_lock();
// At the service's end, once it serves no more: the lock's file goes (the lock itself stays held to the
// process's end). A process that takes the lock makes sure its file is still there, so none holds the lock
// of a file that is gone.
void remove_service_lock_file();

// Whether a service process runs on this machine, whatever the service manager says of its unit.
struct ServiceProcess {
  bool runs = false;
  // When none runs: the lock, taken, so that no service process starts while the caller holds it.
  Descriptor lock;
};
// An error where that cannot be told: the run folder or the lock file is not root's alone, or not what the
// service makes. A missing folder or file is no service: the service makes both before it does anything.
Result<ServiceProcess> find_service_process();

// Ctrl+Alt+Del with XTest on `display` (with the X authority file when not empty).
Status send_sas_chord(const std::string& display, const std::string& xauthority);

// Whether this process may act for the whole machine (root).
bool is_elevated();

// ---- the fixed places of the installation

struct SystemPlaces {
  std::filesystem::path unit_dir;          // /etc/systemd/system
  std::filesystem::path polkit_rules_dir;  // /etc/polkit-1/rules.d
  std::string pkexec;                      // /usr/bin/pkexec
};
// Test builds move the folders below ZELK_TEST_ROOT and the elevation runner to ZELK_TEST_PKEXEC.
SystemPlaces system_places();

// The user who asked for a command run as root through pkexec or sudo; otherwise this process's own.
uid_t invoking_uid();

}  // namespace zelk::platform
