#include "api/operations.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "api/json_lists.hpp"
#include "conn/listener.hpp"
#include "zelk/cat.hpp"
#include "zelk/crypto.hpp"
#include "zelk/text.hpp"

namespace zelk::api {
namespace {

const char* const kNotDeserialized = "Failed to deserialize the JSON body into the target type: ";

Reply unprocessable(std::string_view key, std::string_view what) {
  return Reply::text(422, cat(kNotDeserialized, "`", key, "`: ", what));
}

// The two checks of a body before its fields: JSON at all (400), then an object without repeated keys
// (422). A repeated key is a fault of the record, not of the JSON text.
std::variant<Json, Reply> parse_body(std::string_view body) {
  if (body.size() >= 3 && static_cast<unsigned char>(body[0]) == 0xEF && static_cast<unsigned char>(body[1]) == 0xBB &&
      static_cast<unsigned char>(body[2]) == 0xBF) {
    return Reply::text(400, "Failed to parse the request body as JSON: syntax error at line 1, column 1: "
                            "byte-order mark before the value");
  }
  if (auto any = json::parse_strict(body, json::DuplicateKeys::last_wins); !any) {
    return Reply::text(400, cat("Failed to parse the request body as JSON: ", any.error().message()));
  }
  auto strict = json::parse_strict(body);
  if (!strict) return Reply::text(422, cat(kNotDeserialized, strict.error().message()));
  if (!strict->is_object()) return Reply::text(422, cat(kNotDeserialized, "invalid type: expected a JSON object"));
  return std::move(*strict);
}

// Field readers: absent or null leaves the field empty; a value of another kind or range refuses.
std::optional<Reply> read_text(const Json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return unprocessable(key, "invalid type: expected a string");
  out = it->get<std::string>();
  return std::nullopt;
}

std::optional<Reply> read_bool(const Json& obj, const char* key, std::optional<bool>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) return unprocessable(key, "invalid type: expected a boolean");
  out = it->get<bool>();
  return std::nullopt;
}

template <class T>
std::optional<Reply> read_uint(const Json& obj, const char* key, std::optional<T>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  auto n = json::as_uint(*it);
  if (!n) {
    if (json::as_int(*it)) return unprocessable(key, cat("invalid value: ", it->dump(), " is negative"));
    return unprocessable(key, "invalid type: expected a whole number");
  }
  if (*n > std::numeric_limits<T>::max())
    return unprocessable(key, cat("invalid value: ", *n, " is out of range"));
  out = static_cast<T>(*n);
  return std::nullopt;
}

Json ok_reply() { return Json{{"ok", true}}; }

}  // namespace

Reply Reply::json(const Json& object) { return {200, json::dump(object), "application/json"}; }

bool is_json_content_type(std::string_view content_type) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  const std::string m = text::ascii_lower(media);
  if (m == "application/json") return true;
  constexpr std::string_view app = "application/";
  constexpr std::string_view suffix = "+json";
  return m.size() > app.size() + suffix.size() && m.starts_with(app) && m.ends_with(suffix) &&
         m.find('/', app.size()) == std::string::npos;
}

Reply unsupported_media_type() {
  return Reply::text(415, "Expected request with `Content-Type: application/json`");
}

Reply body_not_buffered(std::string_view reason, bool too_long) {
  return Reply::text(too_long ? 413 : 400, cat("Failed to buffer the request body: ", reason));
}

std::variant<PasswordReq, Reply> read_password_req(std::string_view body) {
  auto parsed = parse_body(body);
  if (auto* refusal = std::get_if<Reply>(&parsed)) return *refusal;
  const Json& obj = std::get<Json>(parsed);
  PasswordReq req;
  if (auto r = read_text(obj, "password", req.password)) return *r;
  return req;
}

std::variant<ConfigReq, Reply> read_config_req(std::string_view body) {
  auto parsed = parse_body(body);
  if (auto* refusal = std::get_if<Reply>(&parsed)) return *refusal;
  const Json& obj = std::get<Json>(parsed);
  ConfigReq req;
  if (auto r = read_text(obj, "server_url", req.server_url)) return *r;
  if (auto r = read_bool(obj, "direct_enabled", req.direct_enabled)) return *r;
  if (auto r = read_uint(obj, "direct_port", req.direct_port)) return *r;
  if (auto r = read_text(obj, "language", req.language)) return *r;
  if (auto r = read_uint(obj, "max_width", req.max_width)) return *r;
  if (auto r = read_uint(obj, "fps", req.fps)) return *r;
  if (auto r = read_uint(obj, "bitrate_kbps", req.bitrate_kbps)) return *r;
  if (auto r = read_text(obj, "codec", req.codec)) return *r;
  if (auto r = read_bool(obj, "require_confirmation", req.require_confirmation)) return *r;
  return req;
}

bool check_token(const state::AppState& app, const std::optional<std::string_view>& header) {
  if (!header) return false;
  for (unsigned char c : *header)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return crypto::constant_time_equal(*header, app.api_token);
}

Reply status(state::AppState& app, const Deps& deps, const std::optional<std::string_view>& token) {
  if (!check_token(app, token)) return Reply::bare(401);
  const state::Config config = app.config_copy();
  state::ServerStatus server;
  {
    std::shared_lock lock(app.server_status_lock);
    server = app.server_status;
  }
  std::optional<Json> session;
  {
    std::lock_guard lock(app.active_session_lock);
    if (const auto& s = app.active_session) {
      session = Json{{"sid", s->sid},
                     {"via", s->via},
                     {"remote", s->remote},
                     {"authenticated", s->authenticated},
                     {"started_unix", s->started_unix}};
    }
  }
  Json doc = Json::object();
  doc["version"] = state::kVersion;
  doc["host"] = app.host_name;
  if (server.id) {
    doc["id"] = *server.id;
  } else if (config.device_id) {
    doc["id"] = *config.device_id;
  } else {
    doc["id"] = nullptr;
  }
  doc["server_connected"] = server.server_connected;
  doc["server_error"] = server.server_error ? Json(*server.server_error) : Json(nullptr);
  doc["server_url"] = config.server_url;
  doc["temp_password"] = app.temp_password_copy();
  doc["has_permanent_password"] = config.permanent_key.has_value();
  doc["direct_enabled"] = config.direct_enabled;
  doc["direct_port"] = config.direct_port;
  doc["language"] = config.language;
  doc["max_width"] = config.max_width;
  doc["fps"] = config.fps;
  doc["bitrate_kbps"] = config.bitrate_kbps;
  doc["codec"] = config.codec;
  doc["require_confirmation"] = config.require_confirmation;
  doc["service_mode"] = app.service_mode;
  doc["wol"] = deps.list_adapters ? deps.list_adapters() : Json::array();
  doc["monitors"] = monitors_to_json(deps.list_monitors ? deps.list_monitors() : std::vector<capture::MonitorInfo>{});
  doc["session"] = session ? std::move(*session) : Json(nullptr);
  return Reply::json(doc);
}

Reply set_password(state::AppState& app, const PasswordReq& req, const std::optional<std::string_view>& token) {
  if (!check_token(app, token)) return Reply::bare(401);
  std::string_view password = req.password ? std::string_view(*req.password) : std::string_view();
  // Characters, not bytes: a password of eight two-byte letters is long enough.
  if (!password.empty() && text::count_chars(password) < 8) return Reply::json({{"error", "too_short"}, {"ok", false}});
  if (!state::set_permanent_password(app, password)) return Reply::bare(500);
  return Reply::json(ok_reply());
}

Reply renew_temp_password(state::AppState& app, const std::optional<std::string_view>& token) {
  if (!check_token(app, token)) return Reply::bare(401);
  std::string password = state::regenerate_temp_password(app);
  return Reply::json({{"ok", true}, {"temp_password", password}});
}

Reply disconnect(state::AppState& app, const std::optional<std::string_view>& token) {
  if (!check_token(app, token)) return Reply::bare(401);
  {
    std::lock_guard lock(app.active_session_lock);
    if (app.active_session) app.active_session->close.send(true);
  }
  return Reply::json(ok_reply());
}

void DirectPorts::serving(int fd) {
  serving_ = conn::copy_of(fd);
  latest_ = conn::copy_of(fd);
}

Status DirectPorts::claim(std::uint16_t port) {
  for (const conn::Listener* l : {&latest_, &serving_}) {
    if (!*l || !conn::is_listener_on(l->fd(), conn::kAnyAddress, port)) continue;
    if (l == &latest_) return {};
    conn::Listener copy = conn::copy_of(l->fd());
    if (!copy) return Error::from_errno(errno, "dup");
    latest_ = std::move(copy);
    return {};
  }
  auto l = conn::listen_tcp(conn::kAnyAddress, port);
  if (!l) return std::move(l).error();
  if (auto udp = conn::udp_port_free(port); !udp) return udp;
  latest_ = std::move(*l);
  return {};
}

Reply set_config(state::AppState& app, const ConfigReq& req, const std::optional<std::string_view>& token,
                 const Deps& deps) {
  if (!check_token(app, token)) return Reply::bare(401);
  // Two changes at once would otherwise each take their port, the later taking the place of the
  // earlier, while the earlier's save may land last: a port saved that nobody holds.
  std::unique_lock<std::mutex> port_change;
  if (req.direct_port) port_change = std::unique_lock(app.direct_port_lock);
  bool new_port = false;
  if (req.direct_port) {
    const state::Config current = app.config_copy();
    new_port = *req.direct_port != current.direct_port;
    if (new_port) {
      if (*req.direct_port < conn::kLowestPort || *req.direct_port == current.api_port)
        return Reply::json({{"error", "port_invalid"}, {"ok", false}});
      // Taken before it is saved: a port someone else listens on would leave direct mode to them.
      auto bind_test = [](std::uint16_t port) -> Status {
        auto l = conn::listen_tcp(conn::kAnyAddress, port);
        if (!l) return std::move(l).error();
        return conn::udp_port_free(port);
      };
      const Status claimed = deps.claim_direct_port ? deps.claim_direct_port(*req.direct_port) : bind_test(*req.direct_port);
      if (!claimed) return Reply::json({{"error", "port_in_use"}, {"ok", false}});
    }
  }
  Status saved = app.update_config([&](state::Config& c) {
    if (req.server_url) c.server_url = *req.server_url;
    if (req.direct_enabled) c.direct_enabled = *req.direct_enabled;
    if (req.direct_port) c.direct_port = *req.direct_port;
    if (req.language && (*req.language == "tr" || *req.language == "en" || *req.language == "de"))
      c.language = *req.language;
    if (req.max_width) c.max_width = *req.max_width;
    if (req.fps) c.fps = std::clamp<std::uint32_t>(*req.fps, 1, 60);
    if (req.bitrate_kbps) c.bitrate_kbps = std::clamp<std::uint32_t>(*req.bitrate_kbps, 200, 50000);
    if (req.codec && (*req.codec == "auto" || *req.codec == "h264")) c.codec = *req.codec;
    if (req.require_confirmation) c.require_confirmation = *req.require_confirmation;
  });
  if (!saved) return Reply::bare(500);
  return Reply::json(ok_reply());
}

Reply request_update_check(const state::AppState& app, const Deps& deps, const std::optional<std::string_view>& token) {
  if (!check_token(app, token)) return Reply::bare(401);
  const bool set = deps.set_update_event ? deps.set_update_event() : signal_update_event();
  return Reply::json({{"ok", set}});
}

bool signal_update_event(const std::filesystem::path& fifo) {
  // Non-blocking: with nobody reading (the service is not running) the open fails with ENXIO instead
  // of waiting. Never through a link, and only into a FIFO.
  int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool set = false;
  if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
    const char one = '1';
    ssize_t n;
    do {
      n = ::write(fd, &one, 1);
    } while (n < 0 && errno == EINTR);
    // A full pipe already holds a pending request: the event is set either way.
    set = n == 1 || (n < 0 && errno == EAGAIN);
  }
  ::close(fd);
  return set;
}

}  // namespace zelk::api
