#include "state/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "state/random.hpp"
#include "zelk/base64.hpp"
#include "zelk/cat.hpp"
#include "zelk/crypto.hpp"
#include "zelk/json.hpp"
#include "zelk/secret_file.hpp"
#include "zelk/text.hpp"

namespace zelk::state {
namespace {

using Ordered = OrderedJson;

Error type_error(const char* key, const char* expected) {
  return Error(cat("invalid type for `", key, "`: expected ", expected));
}

Status read_string(const Ordered& v, const char* key, std::string& out) {
  if (!v.is_string()) return type_error(key, "a string");
  out = v.get<std::string>();
  return {};
}

Status read_opt_string(const Ordered& v, const char* key, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return type_error(key, "a string or null");
  out = v.get<std::string>();
  return {};
}

Status read_bool(const Ordered& v, const char* key, bool& out) {
  if (!v.is_boolean()) return type_error(key, "a boolean");
  out = v.get<bool>();
  return {};
}

template <class T>
Status read_uint(const Ordered& v, const char* key, T& out) {
  std::optional<std::uint64_t> n;
  if (v.is_number_unsigned()) n = v.get<std::uint64_t>();
  if (!n) {
    if (v.is_number_integer() && v.get<std::int64_t>() < 0)
      return Error(cat("invalid value for `", key, "`: ", v.get<std::int64_t>(), " is negative"));
    return type_error(key, "an integer");
  }
  if (*n > std::numeric_limits<T>::max())
    return Error(cat("invalid value for `", key, "`: ", *n, " is out of range"));
  out = static_cast<T>(*n);
  return {};
}

}  // namespace

Config Config::defaults() {
  Config c;
  c.device_secret = base64::encode(crypto::random_bytes(32));
  c.server_url = std::string(kDefaultServerUrl);
  c.salt = base64::encode(crypto::random_bytes(16));
  c.api_token = random_alphanumeric(32);
  return c;
}

Result<Config> Config::deserialize(std::string_view json_text, bool* made_secrets) {
  // A duplicate inside an unknown key's value is that key's business: it is kept as read.
  auto parsed = json::parse_strict_ordered(json_text, json::DuplicateKeys::refuse_top_level);
  if (!parsed) return std::move(parsed).error();
  const Ordered& root = *parsed;
  if (!root.is_object()) return Error("invalid type: expected a JSON object");
  Config c = defaults();
  for (auto it = root.begin(); it != root.end(); ++it) {
    const std::string& k = it.key();
    const Ordered& v = it.value();
    Status s;
    if (k == "device_secret") s = read_string(v, "device_secret", c.device_secret);
    else if (k == "device_id") s = read_opt_string(v, "device_id", c.device_id);
    else if (k == "server_url") s = read_string(v, "server_url", c.server_url);
    else if (k == "salt") s = read_string(v, "salt", c.salt);
    else if (k == "permanent_key") s = read_opt_string(v, "permanent_key", c.permanent_key);
    else if (k == "direct_enabled") s = read_bool(v, "direct_enabled", c.direct_enabled);
    else if (k == "direct_port") s = read_uint(v, "direct_port", c.direct_port);
    else if (k == "api_port") s = read_uint(v, "api_port", c.api_port);
    else if (k == "api_token") s = read_string(v, "api_token", c.api_token);
    else if (k == "language") s = read_string(v, "language", c.language);
    else if (k == "max_width") s = read_uint(v, "max_width", c.max_width);
    else if (k == "fps") s = read_uint(v, "fps", c.fps);
    else if (k == "bitrate_kbps") s = read_uint(v, "bitrate_kbps", c.bitrate_kbps);
    else if (k == "require_confirmation") s = read_bool(v, "require_confirmation", c.require_confirmation);
    else if (k == "codec") s = read_string(v, "codec", c.codec);
    else if (k == "config_version") s = read_uint(v, "config_version", c.config_version);
    else c.other_keys[k] = v;
    if (!s) return std::move(s).error();
  }
  // Port 0 would bind a random port that nobody can find (panel.json names the configured one).
  if (c.api_port == 0) return Error("invalid value for `api_port`: 0 is not a port");
  // An empty token would let every request with an empty header in: it counts as missing.
  const bool empty_token = c.api_token.empty();
  if (empty_token) c.api_token = random_alphanumeric(32);
  if (made_secrets)
    *made_secrets =
        empty_token || !root.contains("device_secret") || !root.contains("salt") || !root.contains("api_token");
  return c;
}

std::string render_config(const Config& c) {
  Ordered j = Ordered::object();
  j["device_secret"] = c.device_secret;
  j["device_id"] = c.device_id ? Ordered(*c.device_id) : Ordered(nullptr);
  j["server_url"] = c.server_url;
  j["salt"] = c.salt;
  j["permanent_key"] = c.permanent_key ? Ordered(*c.permanent_key) : Ordered(nullptr);
  j["direct_enabled"] = c.direct_enabled;
  j["direct_port"] = c.direct_port;
  j["api_port"] = c.api_port;
  j["api_token"] = c.api_token;
  j["language"] = c.language;
  j["max_width"] = c.max_width;
  j["fps"] = c.fps;
  j["bitrate_kbps"] = c.bitrate_kbps;
  j["require_confirmation"] = c.require_confirmation;
  j["codec"] = c.codec;
  j["config_version"] = c.config_version;
  for (auto it = c.other_keys.begin(); it != c.other_keys.end(); ++it)
    if (!j.contains(it.key())) j[it.key()] = it.value();
  return j.dump(2, ' ', false, Ordered::error_handler_t::replace);
}

namespace {

// mkdir -p where every folder made here is 0700; folders that exist are left as they are.
Status create_private_folders(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = folder; !p.empty(); p = p.parent_path()) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return Error::from_errno(errno);
  return {};
}

// The file that a save replaces: "config.json" itself, or the file its link chain ends in.
// Followed link by link, so a link to a file that does not exist yet is saved as that file.
Result<std::filesystem::path> save_target(const std::filesystem::path& file) {
  std::filesystem::path target = file;
  for (int hops = 0;; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(target, ec)) break;
    if (hops == 40) return Error::from_errno(ELOOP).context(cat("ayar dosyasının bağlantısı izlenemedi: ", file.string()));
    auto next = std::filesystem::read_symlink(target, ec);
    if (ec) return Error::from_errno(ec.value()).context(cat("ayar dosyasının bağlantısı izlenemedi: ", file.string()));
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  return target;
}

}  // namespace

Status save_config(const Config& config, const std::filesystem::path& folder) {
  // A folder that cannot be made shows in the write below.
  (void)create_private_folders(folder);
  auto target = save_target(folder / "config.json");
  if (!target) return std::move(target).error();
  const std::string text = render_config(config);
  const std::filesystem::path parent = target->parent_path().empty() ? "." : target->parent_path();
  const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Error::from_errno(errno);
  // After a failed rename the temporary file is the copy of the new text; the next save replaces it.
  files::SecretFileOptions options;
  options.temp_name = target->filename().string() + ".tmp";
  options.keep_temp_after_failed_rename = true;
  Status written = files::write_secret_file_at(dir, target->filename().string(), text, options);
  ::close(dir);
  return written;
}

}  // namespace zelk::state
