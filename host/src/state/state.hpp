#pragma once
// The one record of host-wide state that every task and thread of a running host shares.
//
// Locks: `config`, `temp_password`, `temp_password_hash` and `server_status` are read-write locks,
// `auth_failures` and `active_session` mutexes. No operation here holds the config lock while it takes
// another lock of the record, except regenerate_temp_password, which takes both password locks
// together (text first) so a reader never sees the text of one renewal with the key of another.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "state/active_session.hpp"
#include "state/config.hpp"
#include "zelk/crypto.hpp"

namespace zelk::state {

inline constexpr std::string_view kVersion = "1.0.3";

struct AuthFailure {
  std::uint32_t failures = 0;
  std::chrono::steady_clock::time_point blocked_until;
};

struct ServerStatus {
  std::optional<std::string> id;
  std::optional<std::string> server_error;
  bool server_connected = false;
};

struct AppState {
  std::filesystem::path config_dir;
  std::string host_name;
  bool service_mode = false;
  // What the local API takes in `x-zelk-token`, fixed for the life of the process: the configuration's
  // `api_token` for the user-mode host, a fresh random one for an agent of the service.
  std::string api_token;

  mutable std::shared_mutex config_lock;
  Config config;
  // Held by a change of `direct_port` from its look at the current port through the save and the news
  // of it, taken before the config lock: the port taken last is the port saved last.
  std::mutex direct_port_lock;

  mutable std::shared_mutex temp_password_lock;
  std::string temp_password;

  mutable std::shared_mutex temp_password_hash_lock;
  crypto::Bytes temp_password_hash;

  std::mutex auth_failures_lock;
  std::unordered_map<std::string, AuthFailure> auth_failures;

  std::mutex active_session_lock;
  std::optional<ActiveSession> active_session;
  // Set once by the host's stop, under the same lock: admission tests it where it fills the slot, so a
  // viewer is either in the slot when the stop looks (and is closed by it) or refused.
  bool admissions_closed = false;

  mutable std::shared_mutex server_status_lock;
  ServerStatus server_status;

  static std::shared_ptr<AppState> create(std::filesystem::path config_dir, Config config, bool service_mode);

  // Applies `change` under the config write lock and saves while still holding it; the change stays in
  // memory when the save fails.
  Status update_config(const std::function<void(Config&)>& change);
  // Accepted password keys: the temporary one, then the permanent one when it decodes.
  std::vector<crypto::Bytes> password_hashes() const;
  // A deep copy of the configuration under the read lock.
  Config config_copy() const;
  std::string temp_password_copy() const;
};

using AppStateHandle = std::shared_ptr<AppState>;

// The password key over the configuration's salt (an empty salt when it does not decode).
crypto::Bytes password_key(std::string_view password, std::string_view salt_b64);

std::string regenerate_temp_password(AppState& app);
Status set_permanent_password(AppState& app, std::string_view password);

// The computer's name as the host calls itself everywhere (status, hellos, the signalling
// registration): COMPUTERNAME when it is set and valid UTF-8 (an empty value stays empty), else the
// system's host name when it names this computer (valid UTF-8, not empty, no placeholder such as
// "localhost"), else "PC". The system's name is taken whole, domain included.
std::string choose_host_name(const char* computername, const std::optional<std::string>& system_name);
// The same over this process's environment and the system's host name.
std::string computer_name();

}  // namespace zelk::state
