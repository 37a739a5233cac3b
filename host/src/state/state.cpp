#include "state/state.hpp"

#include <algorithm>
#include <cstdlib>

#include "platform/host_name.hpp"
#include "state/random.hpp"
#include "zelk/auth_proof.hpp"
#include "zelk/base64.hpp"
#include "zelk/text.hpp"

namespace zelk::state {

crypto::Bytes password_key(std::string_view password, std::string_view salt_b64) {
  auto salt = base64::decode(salt_b64);
  return proof::password_key(password, salt ? *salt : crypto::Bytes{});
}

std::string choose_host_name(const char* computername, const std::optional<std::string>& system_name) {
  if (computername && text::valid_utf8(computername)) return computername;
  // What a system reports before anyone named it: shown on a device card it would name every such
  // computer alike, and "localhost" would read as the viewer's own machine.
  constexpr std::string_view kPlaceholders[] = {"localhost", "localhost.localdomain", "(none)"};
  if (system_name && !system_name->empty() && text::valid_utf8(*system_name) &&
      std::find(std::begin(kPlaceholders), std::end(kPlaceholders), *system_name) == std::end(kPlaceholders))
    return *system_name;
  return "PC";
}

std::string computer_name() { return choose_host_name(std::getenv("COMPUTERNAME"), platform::system_host_name()); }

std::shared_ptr<AppState> AppState::create(std::filesystem::path config_dir, Config config, bool service_mode) {
  auto app = std::make_shared<AppState>();
  app->temp_password = random_password();
  app->temp_password_hash = password_key(app->temp_password, config.salt);
  app->host_name = computer_name();
  app->config_dir = std::move(config_dir);
  // An agent of the service serves whoever is at the console now: a token of its own, which dies with
  // it, so a former console user's copy opens nothing. The machine-wide file's token is never handed out.
  app->api_token = service_mode ? random_alphanumeric(32) : config.api_token;
  app->config = std::move(config);
  app->service_mode = service_mode;
  return app;
}

Status AppState::update_config(const std::function<void(Config&)>& change) {
  std::unique_lock lock(config_lock);
  change(config);
  return save_config(config, config_dir);
}

std::vector<crypto::Bytes> AppState::password_hashes() const {
  std::vector<crypto::Bytes> keys;
  {
    std::shared_lock lock(temp_password_hash_lock);
    keys.push_back(temp_password_hash);
  }
  std::shared_lock lock(config_lock);
  if (config.permanent_key) {
    if (auto k = base64::decode(*config.permanent_key)) keys.push_back(std::move(*k));
  }
  return keys;
}

Config AppState::config_copy() const {
  std::shared_lock lock(config_lock);
  return config.clone();
}

std::string AppState::temp_password_copy() const {
  std::shared_lock lock(temp_password_lock);
  return temp_password;
}

std::string regenerate_temp_password(AppState& app) {
  std::string password = random_password();
  crypto::Bytes key;
  {
    std::shared_lock lock(app.config_lock);
    key = password_key(password, app.config.salt);
  }
  // Both stores under both locks, text first: two renewals at once cannot leave the text of one with
  // the key of the other, so the password on screen always works.
  std::unique_lock text_lock(app.temp_password_lock);
  std::unique_lock hash_lock(app.temp_password_hash_lock);
  app.temp_password = password;
  app.temp_password_hash = std::move(key);
  return password;
}

Status set_permanent_password(AppState& app, std::string_view password) {
  std::unique_lock lock(app.config_lock);
  if (password.empty()) {
    app.config.permanent_key.reset();
  } else {
    app.config.permanent_key = base64::encode(password_key(password, app.config.salt));
  }
  return save_config(app.config, app.config_dir);
}

}  // namespace zelk::state
