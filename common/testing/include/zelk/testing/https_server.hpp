#pragma once
// Tests only: the local HTTPS fixture (host/src/openh264_cisco/tests/https_fixture.py), a python3 script
// that makes a test CA and a certificate for 127.0.0.1, prints one line "PORT CA_FILE" once it listens
// and serves until killed. Started here with the arguments of its mode and stopped and reaped with the
// object; the kernel ends it when the test process dies first.
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zelk::testing {

// A fresh folder /tmp/<prefix>-XXXXXX, removed with everything in it when the object goes.
struct TempDir {
  std::filesystem::path path;
  explicit TempDir(const std::string& prefix = "zelk-test") {
    std::string t = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(t.data()) != nullptr) path = t;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

class HttpsServer {
 public:
  // `port` stays 0 when the server did not come up.
  HttpsServer(const char* script, const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) return;
    std::vector<char*> argv{const_cast<char*>("python3"), const_cast<char*>(script)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      execvp("python3", argv.data());
      _exit(127);
    }
    close(out[1]);
    if (pid_ < 0) {
      close(out[0]);
      return;
    }
    FILE* f = fdopen(out[0], "r");
    char ca[4096] = {};
    if (fscanf(f, "%d %4095s", &port, ca) == 2) ca_file = ca;
    fclose(f);
  }
  ~HttpsServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port = 0;
  std::string ca_file;  // the test CA that vouches for the server

 private:
  pid_t pid_ = -1;
};

namespace detail {
struct FolderServerDirs {
  TempDir work{"zelk-https"}, root{"zelk-https"};
};
}  // namespace detail

// The fixture's --folder mode: serves the files below `root` as they are at each request, with the side
// files "F.location" (a redirect) and "F.length" (a cut body) that the script describes.
struct HttpsFolderServer : detail::FolderServerDirs, HttpsServer {
  explicit HttpsFolderServer(const char* script)
      : HttpsServer(script, {"--folder", work.path.string(), root.path.string()}) {}
  // "https://127.0.0.1:PORT/<path>"
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port) + "/" + path; }
};

// One server (or other fixture) for the whole test program, made at its first use and stopped once every
// test has run, its folders with it. A static would never be destroyed, or also in a child that a test
// forks and that ends with exit().
template <class T>
T& for_all_tests() {
  struct Holder : ::testing::Environment {
    std::unique_ptr<T> object;
    void TearDown() override { object.reset(); }
  };
  static Holder* const holder = static_cast<Holder*>(::testing::AddGlobalTestEnvironment(new Holder));
  if (!holder->object) holder->object = std::make_unique<T>();  // again after a repeat's tear-down
  return *holder->object;
}

}  // namespace zelk::testing
