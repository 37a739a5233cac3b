#pragma once
// The service's self-update: a signed manifest on the update feed, the new executable checked and put in
// place of the installed one, and the service restarted.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/error.hpp"

namespace zelk::updater {

inline constexpr const char* kPlatform = "linux-x64";
inline constexpr std::size_t kMaxManifest = 10u * 1024 * 1024;
inline constexpr std::uint64_t kMaxExecutable = 100u * 1024 * 1024;
inline constexpr long kTimeoutSeconds = 600;

// Where releases come from and who signs them. Production builds use the built-in values only.
struct Feed {
  std::string base_url;    // ends in "/"
  std::string label;       // first line of the signed message
  std::string public_key;  // base64 of the 32-byte Ed25519 key
  std::string ca_file;     // test builds: one more trusted root beside the built-in ones; empty: none
};

// The built-in feed; test builds take ZELK_TEST_UPDATE_FEED, ZELK_TEST_UPDATE_KEY and
// ZELK_TEST_UPDATE_CA_FILE instead when they are set.
Feed default_feed();

struct Manifest {
  std::string version, url, sha256, signature;
  static Result<Manifest> deserialize(std::string_view body);
};

std::optional<std::array<std::uint32_t, 3>> parse_version(std::string_view text);

// Checks an Ed25519 signature (base64) of `message` with a base64 public key; the errors name what failed.
Status verify_ed25519(std::string_view public_key, std::string_view message, std::string_view signature);

// The bytes that the signature covers.
std::string update_message(std::string_view label, const Manifest& m);

// Which file a path or a running program is: device and inode.
struct FileId {
  std::uint64_t dev = 0, ino = 0;
  bool operator==(const FileId&) const = default;
};

// Everything one check touches; tests give their own.
struct Context {
  std::filesystem::path executable;  // the running executable
  // The file the running program was started from; when `executable` names another file, an earlier
  // swap went through but its restart did not, and the check asks for the restart again instead of
  // downloading the release a second time.
  std::optional<FileId> running_image;
  bool installed_copy = false;
  Feed feed;
  std::string running_version;
  std::filesystem::path updates_dir;
  std::function<Status()> restart;
};

// One check: true when a new executable was put in place and the restart was asked for.
Result<bool> check_and_update(const Context& context);

struct ThreadConfig {
  std::filesystem::path event_fifo;  // empty: no update-now event
  std::chrono::milliseconds first_wait{std::chrono::seconds(90)};
  std::chrono::milliseconds later_wait{std::chrono::hours(1)};
  std::function<Result<bool>()> check;
};

// The update-now event of the service: a FIFO that the local API writes one byte into.
std::filesystem::path update_event_path();

// Waits, checks, waits again, until `stop` is set or an update was installed.
void run_update_thread(const std::atomic<bool>& stop, const ThreadConfig& config);

}  // namespace zelk::updater
