#pragma once
// Shared test fixture: the local HTTPS server that plays the vendor's site, temporary codec folders and
// the test-build switches of the fetch.
#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace zelk::openh264_cisco::testing {

struct Server {
  int port = 0;
  std::string ca_file;
  std::string base(const std::string& kase) const;  // "https://127.0.0.1:PORT/<case>/"
};

// Started once per process (certificates, the compressed cases), stopped at exit.
const Server& server();

// Debian's build of the library, which the tests accept through the injected extra digest.
std::string system_library_bytes();
std::string system_library_sha256();

std::string sha256_hex(const std::string& bytes);
std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);
// Names of the entries of a folder; empty when the folder does not exist.
std::set<std::string> entries(const std::filesystem::path& folder);

// A fresh folder removed when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the object's life.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace zelk::openh264_cisco::testing
