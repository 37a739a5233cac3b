#pragma once
// The host's persisted settings record and its file "config.json".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/error.hpp"
#include "zelk/json.hpp"

namespace zelk::state {

// The default signalling endpoint of a fresh installation.
inline constexpr std::string_view kDefaultServerUrl = "wss://signal.zelkremote.com/ws";

struct Config {
  std::string device_secret;
  std::optional<std::string> device_id;
  std::string server_url;
  std::string salt;
  std::optional<std::string> permanent_key;
  bool direct_enabled = true;
  std::uint16_t direct_port = 21118;
  std::uint16_t api_port = 21119;
  std::string api_token;
  std::string language = "tr";
  std::uint32_t max_width = 1920;
  std::uint32_t fps = 60;
  std::uint32_t bitrate_kbps = 5000;
  bool require_confirmation = false;
  std::string codec = "auto";
  std::uint32_t config_version = 2;
  // Keys this release does not know, with their values, in file order: written back after the
  // record's own so a newer or older release's settings survive a save.
  OrderedJson other_keys = OrderedJson::object();

  // A fresh first-start record: new random secrets on every call.
  static Config defaults();
  // Reads the contents of "config.json"; missing keys take first-start values. `made_secrets`, when
  // given, tells whether any of the three secrets (`device_secret`, `salt`, `api_token`) was missing
  // and so was made here: until it is saved, such a record holds secrets its file does not.
  static Result<Config> deserialize(std::string_view json_text, bool* made_secrets = nullptr);
  Config clone() const { return *this; }

  bool operator==(const Config&) const = default;
};

// The file text: two-space indentation, the keys in record order, no line break at the end.
std::string render_config(const Config& config);

// Writes "config.json" in `folder` through "config.json.tmp" (created 0600 as a new file, never
// through a link) and a rename. Folders it has to create are made 0700; existing ones keep their
// mode. When "config.json" is a link, its target is written (through a temporary file beside it), so
// the link and what it points to never part.
Status save_config(const Config& config, const std::filesystem::path& folder);

}  // namespace zelk::state
