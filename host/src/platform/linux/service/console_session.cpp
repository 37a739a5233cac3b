// The console session: seat0's active session from sd-login, or a file a test rewrites.
#include <fcntl.h>
#include <pwd.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/service_host.hpp"

namespace zelk::platform {
namespace {

// Fills the user's name, group and home from the password database; false when the user is unknown.
bool fill_user(ConsoleSession& s, uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  s.uid = uid;
  s.gid = pw.pw_gid;
  s.user = pw.pw_name ? pw.pw_name : "";
  if (s.home.empty() && pw.pw_dir) s.home = pw.pw_dir;
  return true;
}

// A variable of another process's environment (the session leader's), read as root from /proc.
std::string environ_value(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string entry;
  while (std::getline(in, entry, '\0'))
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  return {};
}

pid_t session_leader(const char* session) {
  std::ifstream in(std::string("/run/systemd/sessions/") + session);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("LEADER=")) continue;
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(line.data() + 7, line.data() + line.size(), pid);
    return ec == std::errc() && end == line.data() + line.size() ? pid : 0;
  }
  return 0;
}

class Logind final : public ConsoleSessions {
 public:
  ConsoleSession active() override {
    ConsoleSession s;
    char* session = nullptr;
    uid_t uid = 0;
    if (sd_seat_get_active("seat0", &session, &uid) < 0 || !session) return s;
    s.id = session;
    char* cls = nullptr;
    const bool greeter = sd_session_get_class(session, &cls) >= 0 && cls && std::strcmp(cls, "greeter") == 0;
    std::free(cls);
    char* display = nullptr;
    if (sd_session_get_display(session, &display) >= 0 && display) s.display = display;
    std::free(display);
    // sd-login of systemd 252 does not name the session's leader; logind's own record of it does.
    if (pid_t leader = session_leader(session); leader > 0) s.xauthority = environ_value(leader, "XAUTHORITY");
    std::free(session);
    s.runtime_dir = "/run/user/" + std::to_string(uid);
    s.owner = uid;
    if (!greeter && fill_user(s, uid)) {
      if (s.xauthority.empty() && ::access((s.home + "/.Xauthority").c_str(), F_OK) == 0)
        s.xauthority = s.home + "/.Xauthority";
    }
    return s;
  }
};

#ifdef ZELK_TEST_HOOKS
class SessionFile final : public ConsoleSessions {
 public:
  explicit SessionFile(std::string path) : path_(std::move(path)) {}
  ConsoleSession active() override {
    ConsoleSession s;
    std::ifstream in(path_);
    std::string line;
    std::optional<uid_t> uid;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "id") s.id = value;
      else if (key == "display") s.display = value;
      else if (key == "xauthority") s.xauthority = value;
      else if (key == "runtime_dir") s.runtime_dir = value;
      else if (key == "home") s.home = value;
      else if (key == "uid") {
        uid_t v = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
        if (ec == std::errc() && end == value.data() + value.size()) uid = v;
      }
    }
    if (s.id.empty()) return {};
    if (uid) {
      s.owner = *uid;
      fill_user(s, *uid);
    }
    return s;
  }

 private:
  std::string path_;
};
#endif

}  // namespace

std::unique_ptr<ConsoleSessions> make_console_sessions() {
#ifdef ZELK_TEST_HOOKS
  if (const char* file = std::getenv("ZELK_TEST_SESSION_FILE"); file && *file)
    return std::make_unique<SessionFile>(file);
#endif
  return std::make_unique<Logind>();
}

}  // namespace zelk::platform
