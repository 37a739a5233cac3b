#include "service/runtime.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "conn/listener.hpp"
#include "log/log.hpp"
#include "paths/paths.hpp"
#include "paths/user_files.hpp"
#include "service/agent_channel.hpp"
#include "service/held_listeners.hpp"
#include "service/service.hpp"
#include "state/state.hpp"
#include "updater/updater.hpp"
#include "zelk/cat.hpp"
#include "zelk/folders.hpp"

extern char** environ;

namespace zelk::service {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTarget = "zelk_host::service";
constexpr auto kPass = 500ms;
constexpr auto kAgentGrace = 3000ms;

// Set by the signal handler (the service manager's stop), read by the loop; never cleared.
std::atomic<bool> g_stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void on_stop_signal(int) { g_stop_requested.store(true); }

std::string session_text(const std::string& id) { return id.empty() ? "-" : id; }

// Ends the agent, and says how: an agent killed part-way through its own stop is worth knowing about.
void end_agent(Agent& agent, const LoopDeps& d) {
  if (auto code = agent.terminate(kAgentGrace, d.while_ending))
    ZLOG_INFO(kTarget, "yardımcı süreç durdu (çıkış kodu ", *code, ")");
  else
    ZLOG_WARN(kTarget, "yardımcı süreç ", kAgentGrace.count(), " ms içinde durmadı; SIGKILL ile sonlandırıldı");
  // Sent just before its end, or in flight when it was killed: still waiting on the socket.
  if (d.while_ending) d.while_ending();
}

// Its waits end early for a request on its channel (`channel`, the service's end, -1: none), which the
// next pass then answers: the agent's API call that asked waits for that answer.
class ChildAgent final : public Agent {
 public:
  ChildAgent(std::unique_ptr<platform::ChildProcess> child, int channel) : child_(std::move(child)), channel_(channel) {}
  std::uint32_t pid() const override { return static_cast<std::uint32_t>(child_->pid()); }
  std::optional<int> wait(std::chrono::milliseconds limit) override { return child_->wait(limit, channel_); }
  std::optional<int> terminate(std::chrono::milliseconds grace, const std::function<void()>& meanwhile) override {
    return child_->terminate(grace, meanwhile);
  }

 private:
  std::unique_ptr<platform::ChildProcess> child_;
  int channel_;
};

constexpr const char* kXauthorityCopy = "agent.Xauthority";
// An authority file holds a few hundred bytes per display the user has ever reached.
constexpr std::size_t kXauthorityCap = 1024 * 1024;

// The service's own run folder, when it is root's alone.
Result<paths::Folder> open_run_folder(bool create = true) {
  std::error_code ec;
  auto dir = paths::open_folder(fs::absolute(platform::service_run_dir(), ec), create, 0755);
  if (!dir) return std::move(dir).error();
  struct stat st{};
  if (::fstat(dir->fd(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
    return Error(cat(platform::service_run_dir().string(), " başkasına ait ya da başkalarınca yazılabilir"));
  return dir;
}

// `channel` becomes the service's end of the new agent's own channel.
Result<std::unique_ptr<Agent>> start_system_agent(const platform::ConsoleSession& session, HeldListeners& listeners,
                                                  Descriptor& channel) {
  auto exe = own_executable();
  if (!exe) return std::move(exe).error();
  std::string program = exe->string();
#ifdef ZELK_TEST_HOOKS
  if (const char* agent = std::getenv("ZELK_TEST_AGENT"); agent && *agent) program = agent;
#endif
  platform::ConsoleSession s = session;
  if (!s.display.empty()) s.xauthority = copy_xauthority(session);
  listeners.refresh();
  const auto inherited = listeners.hand_to_agent();
  std::vector<int> fds;
  for (const auto& [name, fd] : inherited) fds.push_back(fd);
  auto env = agent_environment(s);
  env.push_back(cat(conn::kInheritedListeners, "=", conn::inherited_listeners_value(inherited)));
  auto pair = AgentChannel::create();
  if (pair) {
    fds.push_back(pair->agent_end.fd());
    env.push_back(cat(kAgentChannelVariable, "=", pair->agent_end.fd()));
  } else {
    ZLOG_WARN(kTarget, "yardımcının kanalı açılamadı: ", pair.error().chain());
  }
  auto child = platform::spawn_child(agent_command(program, s), env, fds);
  if (!child) return std::move(child).error();
  channel = pair ? std::move(pair->service_end) : Descriptor();
  note_agent_panel(s);
  return std::unique_ptr<Agent>(std::make_unique<ChildAgent>(std::move(*child), channel.fd()));
}

void send_sas_on(const std::string& display, const std::string& xauthority) {
  if (auto s = platform::send_sas_chord(display, xauthority); !s) {
    ZLOG_WARN(kTarget, "Ctrl+Alt+Del gönderilemedi: ", s.error().chain());
    return;
  }
  ZLOG_INFO(kTarget, "Ctrl+Alt+Del gönderildi");
}

// One self-update check of the running executable against the built-in feed.
Result<bool> self_update_check() {
  auto exe = own_executable();
  if (!exe) return std::move(exe).error();
  // Once a swap has put a new file in place, the kernel names the running one "<path> (deleted)"; the
  // check is about the installed path, and the running file is told apart by its inode.
  std::string path = exe->string();
  if (constexpr std::string_view kDeleted = " (deleted)"; path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  updater::Context c;
  c.executable = path;
  if (struct stat st {}; ::stat("/proc/self/exe", &st) == 0)
    c.running_image = updater::FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  c.installed_copy = is_installed_copy(c.executable);
  c.feed = updater::default_feed();
  c.running_version = std::string(state::kVersion);
  c.updates_dir = paths::config_dir(true) / "updates";
  c.restart = [] { return manager()->restart(kServiceName); };
  return updater::check_and_update(c);
}

// At the stop, once the agent has ended: what the service and its agent made in the run folder (the
// update event, root's authority copy, the agent's instance lock, the service's own lock file, whose lock
// this process holds to its end), then the folder itself when nothing else is left in it. The unit's
// RuntimeDirectory= clears it too, after a stop the service did not see.
void clear_run_folder(const fs::path& update_event) {
  auto dir = open_run_folder(false);
  if (!dir) return;
  if (update_event.parent_path() == platform::service_run_dir())
    (void)::unlinkat(dir->fd(), update_event.filename().c_str(), 0);
  (void)::unlinkat(dir->fd(), kXauthorityCopy, 0);
  (void)::unlinkat(dir->fd(), cat(kAgentLockName, ".lock").c_str(), 0);
  platform::remove_service_lock_file();
  (void)::rmdir(platform::service_run_dir().c_str());
}

// The uninstaller's sign that a service runs, held from before any port is guarded to the end of the
// process. Another process holds it only for a moment (an uninstaller taking the guard away) or while a
// service of an earlier start still runs; this one waits, as it cannot run without it.
Status hold_service_lock() {
  for (bool said = false;; said = true) {
    auto taken = platform::take_service_lock();
    if (!taken) return std::move(taken).error().context("hizmet kilidi alınamadı");
    if (*taken) return {};
    if (g_stop_requested.load()) return Error("hizmet kilidi beklenirken durduruldu");
    if (!said) ZLOG_WARN(kTarget, "hizmet kilidini başka bir süreç tutuyor; bırakılması bekleniyor");
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace

std::string copy_xauthority(const platform::ConsoleSession& session) {
  std::string text;
  if (!session.xauthority.empty()) {
    struct stat st{};
    if (auto t = paths::read_owned_file(session.xauthority, session.owner, kXauthorityCap)) text = std::move(*t);
    else if (::lstat(session.xauthority.c_str(), &st) == 0)  // a missing file is usual, a refused one is not
      ZLOG_WARN(kTarget, "X yetki dosyası okunmadı: ", t.error().chain());
  }
  // Without a copy Xlib must still not fall back to root's own ~/.Xauthority, whose cookies would then
  // be offered to the session's X server.
  auto dir = open_run_folder();
  if (!dir || !paths::write_file_at(*dir, kXauthorityCopy, text)) return "/dev/null";
  return (platform::service_run_dir() / kXauthorityCopy).string();
}

void run_loop(LoopDeps& d, const std::atomic<bool>& stop) {
  std::unique_ptr<Agent> agent;
  platform::ConsoleSession agent_session;
  // Every agent ends here, reaped, whatever ended it; what it left for its user goes with it.
  auto ended = [&] {
    agent.reset();
    if (d.agent_ended) d.agent_ended(agent_session);
  };
  auto next_start = d.now();
  std::chrono::seconds backoff = 1s;
  auto back_off = [&] {
    next_start = d.now() + backoff;
    backoff = 2 * std::min(backoff, std::chrono::seconds(4));
  };

  while (!stop.load()) {
    const platform::ConsoleSession session = d.console();
    if (d.each_pass) d.each_pass(session);
    if (d.sas_requested && d.sas_requested()) d.send_sas(session);

    if (agent) {
      if (agent_session.id != session.id) {
        ZLOG_INFO(kTarget, "konsol oturumu değişti (", session_text(agent_session.id), " → ",
                  session_text(session.id), ")");
        end_agent(*agent, d);
        ended();
      } else if (auto code = agent->wait(0ms)) {
        ZLOG_WARN(kTarget, "yardımcı süreç bitti (çıkış kodu ", *code, ")");
        ended();
        back_off();
      }
    }

    if (!agent && !session.id.empty() && d.now() >= next_start) {
      auto started = d.start_agent(session);
      if (started) {
        agent = std::move(*started);
        agent_session = session;
        ZLOG_INFO(kTarget, "yardımcı başlatıldı (oturum ", session.id, ", pid ", agent->pid(), ")");
        backoff = 1s;
      } else {
        ZLOG_WARN(kTarget, "yardımcı başlatılamadı: ", started.error().chain());
        back_off();
      }
    }

    if (agent) (void)agent->wait(kPass);
    else d.sleep(kPass);
  }
  if (d.stopping) d.stopping();
  if (agent) {
    end_agent(*agent, d);
    ended();
  }
}

std::optional<std::string> agent_panel_dir(const platform::ConsoleSession& session) {
  // At the login screen the session has no user, and so no user folders.
  if (!session.uid || session.home.empty()) return std::nullopt;
  // The user's LOCALAPPDATA as the desktop app reads it, from the user's home alone.
  const folders::Lookup user_env = [&session](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return session.home;
    return std::nullopt;
  };
  return folders::join(folders::local_app_data(user_env).value_or(""), folders::kProductFolder);
}

std::vector<std::string> agent_command(const std::string& executable, const platform::ConsoleSession& session) {
  std::vector<std::string> argv{executable, "--service-mode"};
  if (auto panel = agent_panel_dir(session)) {
    argv.push_back("--user-downloads");
    argv.push_back(
        paths::downloads_dir(fs::path(session.home) / ".config" / "user-dirs.dirs", session.home, session.uid).string());
    argv.push_back("--panel-dir");
    argv.push_back(*panel);
  }
  return argv;
}

namespace {

constexpr const char* kPanelNote = "agent-panel";

void remove_panel_file_in(const std::string& dir) {
  if (auto s = paths::remove_file(dir, "panel.json"); !s) ZLOG_WARN(kTarget, "panel dosyası silinemedi: ", s.error().chain());
}

}  // namespace

void remove_agent_panel_file(const platform::ConsoleSession& session) {
  if (auto dir = agent_panel_dir(session)) remove_panel_file_in(*dir);
  note_agent_panel({});
}

void note_agent_panel(const platform::ConsoleSession& session) {
  std::error_code ec;
  auto dir = paths::open_folder(fs::absolute(paths::config_dir(true), ec), false);
  if (!dir) return;
  const auto panel = agent_panel_dir(session);
  if (!panel) {
    (void)::unlinkat(dir->fd(), kPanelNote, 0);
    return;
  }
  (void)paths::write_file_at(*dir, kPanelNote, *panel);
}

void remove_noted_panel_file() {
  std::error_code ec;
  auto dir = paths::open_folder(fs::absolute(paths::config_dir(true), ec), false);
  if (!dir) return;
  // The note is root's own file in root's own folder; a few hundred bytes at most.
  auto text = paths::read_owned_file_at(*dir, kPanelNote, ::geteuid(), 4096);
  if (!text) return;
  if (!text->empty() && fs::path(*text).is_absolute()) remove_panel_file_in(*text);
  (void)::unlinkat(dir->fd(), kPanelNote, 0);
}

std::vector<std::string> agent_environment(const platform::ConsoleSession& session) {
  std::vector<std::string> env{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  // The agent keeps the service's identity: its own home, not the user's, so nothing it caches lands
  // in the user's folders as root.
  const passwd* pw = ::getpwuid(::geteuid());
  env.push_back(std::string("HOME=") + (pw && pw->pw_dir ? pw->pw_dir : "/"));
  if (pw && pw->pw_name) {
    env.push_back(std::string("USER=") + pw->pw_name);
    env.push_back(std::string("LOGNAME=") + pw->pw_name);
  }
  env.push_back("XDG_SESSION_ID=" + session.id);
  if (!session.display.empty()) env.push_back("DISPLAY=" + session.display);
  if (!session.xauthority.empty()) env.push_back("XAUTHORITY=" + session.xauthority);
  if (!session.runtime_dir.empty()) {
    // The sound client takes its file-system identity from the owner of this folder, and so reaches
    // the server and the cookie only as the user could.
    env.push_back("XDG_RUNTIME_DIR=" + session.runtime_dir);
    env.push_back("PULSE_SERVER=unix:" + session.runtime_dir + "/pulse/native");
    if (session.uid && !session.home.empty()) env.push_back("PULSE_COOKIE=" + session.home + "/.config/pulse/cookie");
  }
  // Nothing in the agent speaks to the user's bus, and a library that did would do it as root. Left
  // unset, GLib would still find one: $XDG_RUNTIME_DIR/bus (a socket the user controls, kept above for
  // the sound client) or a bus address the user's X server advertises; an address of no transport
  // ends both searches.
  env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + kNoSessionBus);
  // The host's own settings given to the service hold for its agent too.
  for (char** e = environ; e && *e; ++e) {
    std::string_view v(*e);
    auto name = v.substr(0, v.find('='));
    bool keep = name == "ZELK_CONFIG_DIR" || name == "ZELK_LOG" || name == "NO_COLOR" || name == "COMPUTERNAME" ||
                name == "ProgramData" || name == "ProgramFiles" || name == "ProgramW6432" || name == "LANG";
#ifdef ZELK_TEST_HOOKS
    keep = keep || name.starts_with("ZELK_TEST_");
#endif
    if (keep) env.emplace_back(v);
  }
  return env;
}

void secure_config_dir() {
  const fs::path dir = paths::config_dir(true);
  std::error_code ec;
  fs::create_directories(dir, ec);
  bool folder_ok = false, files_ok = true;
  if (auto f = paths::open_folder(fs::absolute(dir, ec), false); f) {
    folder_ok = ::fchown(f->fd(), 0, 0) == 0 && ::fchmod(f->fd(), 0700) == 0;
    // Everything inside goes back to root alone; links are changed themselves, never followed.
    static bool* files_flag;
    files_flag = &files_ok;
    auto visit = [](const char* path, const struct stat* st, int type, FTW* ftw) -> int {
      if (ftw->level == 0) return 0;
      if (::lchown(path, 0, 0) != 0) *files_flag = false;
      if (type != FTW_SL && ::chmod(path, st->st_mode & 0700) != 0) *files_flag = false;
      return 0;
    };
    if (::nftw(dir.c_str(), visit, 16, FTW_PHYS) != 0) files_ok = false;
  }
  if (!folder_ok || !files_ok)
    ZLOG_WARN(kTarget, "yapılandırma klasörü izinleri ayarlanamadı (klasör ", folder_ok ? "true" : "false",
              ", dosyalar ", files_ok ? "true" : "false", ")");
}

Status run_service() {
  struct sigaction sa{};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGTERM, &sa, nullptr) != 0 || ::sigaction(SIGINT, &sa, nullptr) != 0)
    return Error::from_errno(errno, "sigaction");

  if (auto s = hold_service_lock(); !s) return s;

  secure_config_dir();
  if (auto exe = own_executable()) {
    std::error_code ec;
    fs::remove(exe->parent_path() / "zelk-host.old", ec);
  }

  updater::ThreadConfig update;
  update.event_fifo = updater::update_event_path();
  update.check = self_update_check;
  std::thread([update] { updater::run_update_thread(g_stop_requested, update); }).detach();

  auto requests = platform::create_sas_requests();
  if (!requests) ZLOG_WARN(kTarget, "Ctrl+Alt+Del kanalı açılamadı: ", requests.error().chain());
  auto sessions = platform::make_console_sessions();

  LoopDeps deps;
  deps.now = [] { return std::chrono::steady_clock::now(); };
  deps.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
  deps.console = [&] { return sessions->active(); };
  // A service killed outright left its agent's panel file, whose token would open nothing now but
  // still names a host that is gone.
  remove_noted_panel_file();
  HeldListeners listeners(platform::make_port_guard());
  listeners.adopt(platform::descriptors_from_service_manager());
  // Held from the start, so the ports are the service's before any agent runs.
  listeners.refresh();
  // Ready only now: whatever the service manager starts after this service finds the ports held and
  // guarded, not free for a moment to whoever binds first.
  platform::notify_service_manager("READY=1\nSTATUS=çalışıyor");
  ZLOG_INFO(kTarget, "hizmet başladı");
  // The service's end of the running (or last) agent's own channel.
  Descriptor agent_channel;
  auto serve_requests = [&] {
    if (agent_channel)
      serve_agent(agent_channel.fd(), [&listeners](std::uint16_t port) { return listeners.change_direct_port(port); });
  };
  deps.each_pass = [&](const platform::ConsoleSession&) {
    listeners.hold_missing();
    listeners.keep_reserved();
    serve_requests();
  };
  // An agent being ended may still be asking for a port while a change is under way: it is answered
  // within the agent's grace, so that the change either is saved with the port held here or is not saved.
  deps.while_ending = serve_requests;
  deps.start_agent = [&](const platform::ConsoleSession& s) { return start_system_agent(s, listeners, agent_channel); };
  deps.agent_ended = [&listeners](const platform::ConsoleSession& s) {
    listeners.agent_ended();
    remove_agent_panel_file(s);
  };
  if (requests) deps.sas_requested = [&] { return (*requests)->take(); };
  deps.send_sas = [](const platform::ConsoleSession& s) {
    send_sas_on(s.display, s.display.empty() ? std::string() : copy_xauthority(s));
  };
  deps.stopping = [] { platform::notify_service_manager("STOPPING=1"); };
  run_loop(deps, g_stop_requested);

  if (requests) requests->reset();  // which removes its FIFO
  clear_run_folder(update.event_fifo);
  ZLOG_INFO(kTarget, "hizmet durdu");
  return {};
}

void service_main() {
  if (auto s = run_service(); !s) ZLOG_ERROR(kTarget, "hizmet hatası: ", s.error().chain());
}

bool request_sas() {
  if (platform::post_sas_request()) {
    ZLOG_INFO(kTarget, "Ctrl+Alt+Del hizmete iletildi");
    return true;
  }
  if (platform::is_elevated()) {
    send_sas();
    return true;
  }
  ZLOG_INFO(kTarget, "Ctrl+Alt+Del için hizmet kurulumu gerekiyor");
  return false;
}

void send_sas() {
  const char* display = std::getenv("DISPLAY");
  const char* xauthority = std::getenv("XAUTHORITY");
  send_sas_on(display ? display : "", xauthority ? xauthority : "");
}

}  // namespace zelk::service
