#pragma once
// The application-update commands (--app-update-check, --app-update-download, --app-update-apply) and
// the small update framework they drive on Linux: an installation folder with an "installed" marker, a
// `current` link to the version folder in use, a packages folder, and a signed releases list on the feed.
// Every command reports one compact JSON object per line on standard output.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/error.hpp"
#include "zelk/json.hpp"

namespace zelk::app_update {

inline constexpr const char* kBuiltInFeed = "https://update.zelkremote.com/remote-update";
inline constexpr const char* kReleasesFile = "releases-linux-x64.json";
inline constexpr std::size_t kMaxReleases = 10u * 1024 * 1024;
inline constexpr std::uint64_t kMaxPackage = 1024u * 1024 * 1024;
inline constexpr long kTimeoutSeconds = 600;
// The switch with which the apply command starts the installation's updater (this same program).
inline constexpr const char* kUpdaterSwitch = "--zelk-app-updater";

// One release as the feed lists it; the signature covers every other member.
struct Release {
  std::string version, notes, file, sha256, signature;
  std::uint64_t size = 0;
};

// The releases list: {"releases": [{"version", "notes", "size", "file", "sha256", "signature"}, ...]}.
Result<std::vector<Release>> parse_releases(std::string_view body);
Result<Release> parse_release(const Json& entry);
Json release_json(const Release& r);
// The bytes the Ed25519 signature covers.
std::string release_message(const Release& r);
Status verify_release(const Release& r);

// ZELK_UPDATE_FEED when it is valid UTF-8, not empty and an https address; else the built-in feed.
std::string feed_address();

// The first "--wait-pid" and the decimal process ID after it (digits, an optional "+", at most 2^32-1).
std::optional<std::uint32_t> wait_pid(const std::vector<std::string>& args);

struct Installation {
  std::filesystem::path root;
  std::string version;  // of the version folder `current` names
  std::filesystem::path packages() const { return root / "packages"; }
};

// The installation whose version folder holds `executable`: <root>/versions/<v>/<executable>, with
// the marker <root>/installed and the link <root>/current -> versions/<version>.
Result<Installation> find_installation(const std::filesystem::path& executable);

// The commands' entry: writes the lines and returns 0; a failure ends the process with exit code 1.
int run(const std::vector<std::string>& args);

// The updater started by the apply command (first argument kUpdaterSwitch); returns the exit code.
int run_updater(const std::vector<std::string>& args);

}  // namespace zelk::app_update
