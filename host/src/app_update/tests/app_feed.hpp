#pragma once
// A local HTTPS update feed with its own CA and signing key, and a stand-in installation, for the
// tests that run the real zelk-host's application-update commands (the host's and the desktop app's).
// Needs APP_UPDATE_HTTPS_FIXTURE (the folder-serving HTTPS fixture).
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "updater/tests/feed_fixture.hpp"
#include "zelk/cat.hpp"
#include "zelk/json.hpp"

namespace zelk::app_feed {
namespace fs = std::filesystem;

using namespace feed_fixture;

struct FeedServer : FolderFeed {
  FeedServer() : FolderFeed(APP_UPDATE_HTTPS_FIXTURE) {}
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
