#pragma once
// The service process: one per-session agent kept running in the console session, Ctrl+Alt+Del
// requests carried out, an orderly stop on the service manager's request.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/service_host.hpp"
#include "zelk/error.hpp"

namespace zelk::service {

// A running per-session agent.
class Agent {
 public:
  virtual ~Agent() = default;
  virtual std::uint32_t pid() const = 0;
  // Up to `limit`, ending early when the agent exits; its exit code once it has ended.
  virtual std::optional<int> wait(std::chrono::milliseconds limit) = 0;
  // SIGTERM, then SIGKILL once `grace` has passed: the exit code of an agent that ended within the
  // grace, nothing for one that had to be killed. `meanwhile` is called now and then while it waits.
  virtual std::optional<int> terminate(std::chrono::milliseconds grace, const std::function<void()>& meanwhile) = 0;
};

// What the loop needs of the system; tests give fakes with their own clock.
struct LoopDeps {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<platform::ConsoleSession()> console;
  std::function<Result<std::unique_ptr<Agent>>(const platform::ConsoleSession&)> start_agent;
  std::function<bool()> sas_requested;  // empty: no request channel
  std::function<void(const platform::ConsoleSession&)> send_sas;
  std::function<void()> stopping;  // told first when the loop ends, before the agent is ended
  // Each pass, before the agent is looked at, with the console session of that pass.
  std::function<void(const platform::ConsoleSession&)> each_pass;
  // While an agent the loop ends is given its grace, and once more when it has gone: what the agent
  // still asks on its way out (a port for a change under way) is answered then.
  std::function<void()> while_ending;
  // Told once each agent has ended and been reaped, with the session it was started for.
  std::function<void(const platform::ConsoleSession&)> agent_ended;
};

// Passes every 500 ms until `stop` is set; on the way out the agent is ended (3 s grace).
void run_loop(LoopDeps& deps, const std::atomic<bool>& stop);

// The agent's panel folder (the user's ~/.local/share/ZelkRemote); none at the login screen.
std::optional<std::string> agent_panel_dir(const platform::ConsoleSession& session);
// The agent's command line: the executable, "--service-mode", then "--user-downloads" and "--panel-dir"
// when the session has a user.
std::vector<std::string> agent_command(const std::string& executable, const platform::ConsoleSession& session);
// The per-session agent's instance lock, which it holds in the service's run folder.
inline constexpr const char* kAgentLockName = "ZelkRemoteHostService";

// The session-bus address the agent is given: no transport, so it reaches no bus.
inline constexpr const char* kNoSessionBus = "disabled:";

// Removes the "panel.json" an agent of `session` wrote: an agent killed outright cannot, and the file
// would hand its token to the user after the agent is gone.
void remove_agent_panel_file(const platform::ConsoleSession& session);
// Notes whose panel file a running agent may have written (`session`'s), in the machine-wide
// configuration folder; a session without a user clears the note.
void note_agent_panel(const platform::ConsoleSession& session);
// Removes the panel file the note names, and the note: what an agent of a service that was killed
// outright left behind.
void remove_noted_panel_file();

// The agent's whole environment: the session's (display, authority, runtime folder, user names) and the
// host's own settings of this process.
std::vector<std::string> agent_environment(const platform::ConsoleSession& session);

// The session's X authority file as root's own copy in the service's run folder, which is what root's
// Xlib then reads: taken only as the file of the session's owner (its user, or the login screen's
// system user; paths::read_owned_file), and empty when it is missing or refused, so that no other file
// stands in; "/dev/null" (no authority) when no copy could be written.
std::string copy_xauthority(const platform::ConsoleSession& session);

// The "--service" process after its log is open: fails when no service manager started it.
Status run_service();
// The service entry: runs the service and logs its failure.
void service_main();

// Restricts the machine-wide configuration folder to root; logs what it could not do.
void secure_config_dir();

// Ctrl+Alt+Del for a viewer: passed to the service, pressed directly when this process is root, or
// refused.
bool request_sas();
// Presses the chord on this process's display.
void send_sas();

}  // namespace zelk::service
