#pragma once
// The local API's operations over the shared host state, free of HTTP: each takes what the server read
// from the request and gives the reply. Every operation starts with the token check.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "capture/monitor.hpp"
#include "conn/limits.hpp"
#include "conn/listener.hpp"
#include "state/state.hpp"
#include "zelk/json.hpp"

namespace zelk::api {

// The direct-mode listeners a user-mode host holds: the one it serves (held unserved while direct mode is
// off) and the one it took last for a new setting. A port one of them is on is the host's own, never
// "in use".
class DirectPorts {
 public:
  // A copy of `fd`, the listener direct mode is served on (-1: none).
  void serving(int fd);
  // Takes `port`: the host's own listener on it when it has one, else a new dual-stack bind; the error
  // of the bind when the port cannot be had.
  Status claim(std::uint16_t port);
  // The listener of the last claim; before any, the served one's copy (-1: none).
  int latest() const { return latest_.fd(); }
  // The copy of the listener direct mode is served on (-1: none).
  int served() const { return serving_.fd(); }

 private:
  conn::Listener serving_, latest_;
};

// What the status document lists afresh at every request; the host wires the real listings.
struct Deps {
  std::function<std::vector<capture::MonitorInfo>()> list_monitors;
  // The wakeable adapters as adapters_to_json writes them.
  std::function<Json()> list_adapters;
  // Sets the update-now event; false when it cannot be reached. Empty: signal_update_event().
  std::function<bool()> set_update_event;
  // Takes a new direct-mode port before it is saved (bound now, and held by the host from then on),
  // or the reason it cannot be had. Empty: a bind that is let go at once.
  std::function<Status(std::uint16_t)> claim_direct_port;
  // Where a change of the direct-mode port waits, for its claim and for the change before it; none:
  // on the runtime's worker that read the request.
  boost::asio::thread_pool* blocking = nullptr;
  conn::Limits limits;
};

// A reply: status 200 with a compact JSON object, or a bare status with an empty body, or (for refused
// bodies) a plain-text explanation.
struct Reply {
  unsigned status = 200;
  std::string body;
  std::string content_type;  // empty: no Content-Type header

  static Reply json(const Json& object);
  static Reply bare(unsigned status) { return {status, {}, {}}; }
  static Reply text(unsigned status, std::string text) { return {status, std::move(text), "text/plain; charset=utf-8"}; }
  bool operator==(const Reply&) const = default;
};

struct PasswordReq {
  std::optional<std::string> password;
};

struct ConfigReq {
  std::optional<std::string> server_url;
  std::optional<bool> direct_enabled;
  std::optional<std::uint16_t> direct_port;
  std::optional<std::string> language;
  std::optional<std::uint32_t> max_width;
  std::optional<std::uint32_t> fps;
  std::optional<std::uint32_t> bitrate_kbps;
  std::optional<std::string> codec;
  std::optional<bool> require_confirmation;
};

inline constexpr std::size_t kBodyLimit = 2'097'152;

// Media type application/json or application/<anything>+json, parameters allowed.
bool is_json_content_type(std::string_view content_type);
Reply unsupported_media_type();
// The refusal of a body that could not be taken off the connection.
Reply body_not_buffered(std::string_view reason, bool too_long);

// Reads a JSON body into its record; a refusal is the reply to send (400 or 422).
std::variant<PasswordReq, Reply> read_password_req(std::string_view body);
std::variant<ConfigReq, Reply> read_config_req(std::string_view body);

// The first "x-zelk-token" value, if any, against the configured token: same bytes, same length, only
// visible ASCII and tab allowed. Constant time in the token's content.
bool check_token(const state::AppState& app, const std::optional<std::string_view>& header);

Reply status(state::AppState& app, const Deps& deps, const std::optional<std::string_view>& token);
Reply set_password(state::AppState& app, const PasswordReq& req, const std::optional<std::string_view>& token);
Reply renew_temp_password(state::AppState& app, const std::optional<std::string_view>& token);
Reply disconnect(state::AppState& app, const std::optional<std::string_view>& token);
// A new `direct_port` must lie within 1024-65535 and differ from `api_port` ({"error":"port_invalid",
// "ok":false}) and be free for the host now ({"error":"port_in_use","ok":false}); a refused port changes
// nothing at all, as a refused body does.
Reply set_config(state::AppState& app, const ConfigReq& req, const std::optional<std::string_view>& token,
                 const Deps& deps = {});
Reply request_update_check(const state::AppState& app, const Deps& deps, const std::optional<std::string_view>& token);

// The update-now event: a FIFO that the service's updater holds open for reading. Writing one byte sets
// it; without a reader (the service is not running) the open fails and nothing is set.
inline constexpr const char* kUpdateEventPath = "/run/zelkremote/ZelkRemoteUpdateNow";
bool signal_update_event(const std::filesystem::path& fifo = kUpdateEventPath);

}  // namespace zelk::api
