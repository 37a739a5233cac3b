#include "installer_hook.hpp"

#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace zelk::runner {
namespace {

bool anyContains(const std::vector<std::string>& args, const char* text) {
  for (const std::string& a : args)
    if (a.find(text) != std::string::npos) return true;
  return false;
}

// The program's own path, or empty when it cannot be read whole.
std::string ownExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

bool isHook(const std::vector<std::string>& args) { return anyContains(args, kHookPrefix); }
bool isUninstallHook(const std::vector<std::string>& args) { return anyContains(args, kUninstallHook); }

std::string folderOf(const std::string& executable) {
  const size_t slash = executable.rfind('/');
  return slash == std::string::npos ? std::string() : executable.substr(0, slash + 1);
}

bool runInstallerHook(const std::vector<std::string>& args, std::chrono::milliseconds wait) {
  if (!isHook(args)) return false;
  if (!isUninstallHook(args)) return true;
  const std::string self = ownExecutable();
  if (self.empty()) return true;
  const std::string host = folderOf(self) + "zelk-host";

  // An argument list, no shell; the child gets none of our descriptors and no terminal output.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  std::string arg0 = host;
  std::string arg1 = "--installer-uninstall";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, host.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return true;

  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) break;
    // Still running at the limit: it goes on by itself.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace zelk::runner
