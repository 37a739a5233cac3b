#include "fixture.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "openh264_cisco/detail.hpp"
#include "zelk/crypto.hpp"
#include "zelk/testing/https_server.hpp"

namespace zelk::openh264_cisco::testing {
namespace fs = std::filesystem;

namespace {

// The fixture in its vendor-site mode, started on first use.
struct Running {
  zelk::testing::TempDir work{"zelk-openh264-https"};
  zelk::testing::HttpsServer https{OPENH264_HTTPS_FIXTURE,
                                   {work.path.string(), *detail::library_file_name(),
                                    fs::canonical(OPENH264_SYSTEM_LIBRARY).string()}};
  Server server{https.port, https.ca_file};
};

// Destroyed at exit, which stops the server.
std::unique_ptr<Running> g_running;

}  // namespace

std::string Server::base(const std::string& kase) const {
  return "https://127.0.0.1:" + std::to_string(port) + "/" + kase + "/";
}

const Server& server() {
  if (!g_running) g_running = std::make_unique<Running>();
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
