#pragma once
// A host state over a fresh configuration folder, and helpers shared by the connectivity tests.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>
#include <sstream>
#include <string>
#include <thread>

#include "zelk/testing/wait.hpp"
#include "log/log.hpp"
#include "state/state.hpp"

namespace zelk::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zelk-conn-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline state::AppStateHandle make_state(const std::filesystem::path& dir, const std::function<void(state::Config&)>& tweak = {}) {
  ::setenv("COMPUTERNAME", "TESTPC", 1);
  state::Config c = state::Config::defaults();
  c.server_url = "";
  c.device_secret = "s3cret";
  c.api_token = "TokenTokenTokenTokenTokenToken12";
  if (tweak) tweak(c);
  return state::AppState::create(dir, std::move(c), false);
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls `cond` every few milliseconds until it holds or `timeout` passes; the limit only ends a wait
// for what never comes, sized for a machine with several busy processes per core.
template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  return zelk::testing::wait_until(cond, timeout);
}

// The log lines of one target, as "LEVEL message", while it lives.
class LogCapture {
 public:
  explicit LogCapture(std::string target) : target_(std::move(target)) {
    log::set_sink_for_tests([this](log::Level level, std::string_view target, std::string_view message) {
      if (target != target_) return;
      static constexpr const char* kNames[] = {"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(kNames[static_cast<int>(level)]) + " " + std::string(message));
    });
  }
  ~LogCapture() { log::set_sink_for_tests(nullptr); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool has(const std::string& line) const {
    auto l = lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

 private:
  std::string target_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A TCP port that was free a moment ago on 127.0.0.1.
inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace zelk::testing
