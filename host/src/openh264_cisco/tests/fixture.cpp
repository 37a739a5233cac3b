#include "fixture.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "openh264_cisco/detail.hpp"
#include "zelk/crypto.hpp"

namespace zelk::openh264_cisco::testing {
namespace fs = std::filesystem;

namespace {

struct Running {
  Server server;
  pid_t pid = -1;
  fs::path work;
  ~Running() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(work, ec);
  }
};

Running* start() {
  auto* r = new Running;
  char tmpl[] = "/tmp/zelk-openh264-https-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return r;
  r->work = tmpl;
  int out[2];
  if (pipe(out) != 0) return r;
  const std::string name = *detail::library_file_name();
  const std::string lib = fs::canonical(OPENH264_SYSTEM_LIBRARY).string();
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // The server ends with the test process, even one that crashed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execlp("python3", "python3", OPENH264_HTTPS_FIXTURE, r->work.c_str(), name.c_str(), lib.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  r->pid = pid;
  FILE* f = fdopen(out[0], "r");
  char line[4096] = {};
  if (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
    std::istringstream in(line);
    in >> r->server.port >> r->server.ca_file;
  }
  return r;
}

// Destroyed at exit, which stops the server.
std::unique_ptr<Running> g_running;

}  // namespace

std::string Server::base(const std::string& kase) const {
  return "https://127.0.0.1:" + std::to_string(port) + "/" + kase + "/";
}

const Server& server() {
  if (!g_running) g_running.reset(start());
  return g_running->server;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string sha256_hex(const std::string& bytes) {
  return crypto::hex_lower(crypto::sha256(crypto::as_bytes(bytes)));
}

std::string system_library_bytes() {
  static const std::string bytes = read_file(OPENH264_SYSTEM_LIBRARY);
  return bytes;
}

std::string system_library_sha256() {
  static const std::string hex = sha256_hex(system_library_bytes());
  return hex;
}

std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.insert(e.path().filename().string());
  return names;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/zelk-openh264-test-XXXXXX";
  if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value)
    setenv(name_.c_str(), value->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    setenv(name_.c_str(), old_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

namespace {
// Proxies from the environment would carry loopback requests elsewhere.
struct NoProxies {
  NoProxies() {
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(v);
  }
} g_no_proxies;
}  // namespace

}  // namespace zelk::openh264_cisco::testing
