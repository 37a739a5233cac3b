#pragma once
// A local HTTPS update feed with its own CA and signing key, and a stand-in installation, for the
// tests that run the real zelk-host's application-update commands (the host's and the desktop app's).
// Needs APP_UPDATE_HTTPS_FIXTURE (the folder-serving HTTPS fixture).
#include <openssl/evp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "zelk/base64.hpp"
#include "zelk/cat.hpp"
#include "zelk/crypto.hpp"
#include "zelk/json.hpp"

namespace zelk::app_feed {
namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
inline void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}
inline std::string hex_sha256(const std::string& bytes) {
  auto d = crypto::sha256(crypto::as_bytes(bytes));
  std::string out;
  for (auto b : d) {
    out += "0123456789abcdef"[b >> 4];
    out += "0123456789abcdef"[b & 15];
  }
  return out;
}

struct TempDir {
  fs::path path;
  TempDir() {
    char t[] = "/tmp/zelk-appupd-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

struct Signer {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ~Signer() { EVP_PKEY_free(key); }
  std::string public_b64() const {
    std::uint8_t raw[32];
    size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &n);
    return base64::encode(std::span<const std::uint8_t>(raw, n));
  }
  std::string sign(const std::string& message) const {
    std::uint8_t sig[64];
    size_t n = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return base64::encode(std::span<const std::uint8_t>(sig, n));
  }
};

// Serves a folder; each test case is one first path segment.
struct FeedServer {
  TempDir work, root;
  pid_t pid = -1;
  int port = 0;
  std::string ca_file;
  FeedServer() {
    int out[2];
    if (pipe(out) != 0) return;
    const pid_t parent = getpid();
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      execlp("python3", "python3", APP_UPDATE_HTTPS_FIXTURE, "--folder", work.path.c_str(), root.path.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char ca[4096] = {};
    if (fscanf(f, "%d %4095s", &port, ca) == 2) ca_file = ca;
    fclose(f);
  }
  ~FeedServer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  std::string feed(const std::string& kase) const { return cat("https://127.0.0.1:", port, "/", kase, "/remote-update"); }
  fs::path folder(const std::string& kase) const { return root.path / kase / "remote-update"; }
};

// A gzip-compressed tar of a version folder: zelk-host and zelk_remote, the latter noting its start in
// the file named by $APP_STARTED_MARK. `filler` bytes of noise make the download take several reads.
inline std::string make_package(const fs::path& scratch, const std::string& version, std::size_t filler) {
  const fs::path dir = scratch / cat("pkg-", version);
  write_file(dir / "zelk-host", cat("#!/bin/sh\necho host ", version, "\n"));
  write_file(dir / "zelk_remote", "#!/bin/sh\necho started > \"$APP_STARTED_MARK\"\n");
  fs::permissions(dir / "zelk-host", fs::perms::owner_all);
  fs::permissions(dir / "zelk_remote", fs::perms::owner_all);
  std::string noise(filler, '\0');
  std::mt19937 rng(42);
  for (char& c : noise) c = static_cast<char>(rng());
  write_file(dir / "data.bin", noise);
  const fs::path out = scratch / cat("pkg-", version, ".tar.gz");
  const std::string cmd = cat("tar -czf '", out.string(), "' -C '", dir.string(), "' .");
  if (std::system(cmd.c_str()) != 0) return {};
  return read_file(out);
}

struct Entry {
  std::string version = "1.2.0";
  std::string notes = "# 1.2.0\n- daha hızlı";
  std::string file = "zelk-remote-1.2.0.tar.gz";
  std::string package;          // the bytes served under `file`
  std::string signed_sha256;    // empty: the package's
  std::string label = "zelk-appupd-v1";
  std::uint64_t size() const { return package.size(); }
};

inline std::string entry_sha(const Entry& e) { return e.signed_sha256.empty() ? hex_sha256(e.package) : e.signed_sha256; }

inline Json entry_json(const Signer& signer, const Entry& e) {
  const std::string sha = entry_sha(e);
  const std::string message =
      cat(e.label, "\nlinux-x64\n", e.version, "\n", sha, "\n", e.size(), "\n", e.file, "\n", e.notes);
  return Json{{"version", e.version}, {"notes", e.notes},   {"size", e.size()},
              {"file", e.file},       {"sha256", sha},      {"signature", signer.sign(message)}};
}

// Publishes the releases list (and each package) in the case's folder.
inline void publish(const FeedServer& server, const Signer& signer, const std::string& kase,
                    const std::vector<Entry>& entries) {
  Json list = Json::array();
  for (const Entry& e : entries) {
    list.push_back(entry_json(signer, e));
    write_file(server.folder(kase) / e.file, e.package);
  }
  write_file(server.folder(kase) / "releases-linux-x64.json", Json{{"releases", list}}.dump());
}

// <root>/installed, <root>/current -> versions/<version>, and the path of the stand-in executable.
inline fs::path make_installation(const fs::path& root, const std::string& version) {
  write_file(root / "installed", "");
  write_file(root / "versions" / version / "zelk-host", "#!/bin/sh\n");
  fs::create_directory_symlink("versions/" + version, root / "current");
  return root / "versions" / version / "zelk-host";
}

inline std::string current_link(const fs::path& root) {
  std::error_code ec;
  return fs::read_symlink(root / "current", ec).string();
}

}  // namespace zelk::app_feed
