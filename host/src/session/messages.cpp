#include "session/messages.hpp"

#include <cctype>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "auth/auth.hpp"
#include "zelk/base64.hpp"

namespace zelk::session {
namespace {

constexpr std::size_t kMaxClipboardBytes = 1000000;

}  // namespace

// A viewer's candidate value: an object (or an array in member order) with a text "candidate". Read in
// place: a copy of a peer's value would recurse as deep as the peer nested it.
std::optional<rtc::Candidate> read_candidate(const Json& v) {
  static const char* keys[] = {"candidate", "sdpMid", "sdpMLineIndex", "usernameFragment", "url"};
  if (v.is_array()) {
    if (v.empty() || v.size() > std::size(keys)) return std::nullopt;
  } else if (!v.is_object()) {
    return std::nullopt;
  }
  auto field = [&v](std::size_t i) -> const Json* {
    if (v.is_array()) return i < v.size() ? &v[i] : nullptr;
    auto it = v.find(keys[i]);
    return it == v.end() ? nullptr : &*it;
  };
  auto present = [&field](std::size_t i) -> const Json* {
    const Json* f = field(i);
    return f && !f->is_null() ? f : nullptr;
  };
  const Json* cand = field(0);
  if (!cand || !cand->is_string()) return std::nullopt;
  rtc::Candidate c;
  c.candidate = cand->get<std::string>();
  if (const Json* mid = present(1)) {
    if (!mid->is_string()) return std::nullopt;
    c.sdp_mid = mid->get<std::string>();
  }
  if (const Json* index = present(2)) {
    auto i = json::as_uint(*index);
    if (!i || *i > 65535) return std::nullopt;
    c.sdp_mline_index = static_cast<std::uint32_t>(*i);
  }
  if (const Json* ufrag = present(3)) {
    if (!ufrag->is_string()) return std::nullopt;
    c.username_fragment = ufrag->get<std::string>();
  }
  if (const Json* url = present(4); url && !url->is_string()) return std::nullopt;
  return c;
}

bool is_loopback_candidate(std::string_view candidate) {
  if (candidate.size() >= 10 && candidate.substr(0, 10) == "candidate:") candidate.remove_prefix(10);
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (i < candidate.size() && pieces.size() < 5) {
    while (i < candidate.size() && std::isspace(static_cast<unsigned char>(candidate[i]))) ++i;
    std::size_t start = i;
    while (i < candidate.size() && !std::isspace(static_cast<unsigned char>(candidate[i]))) ++i;
    if (i > start) pieces.push_back(candidate.substr(start, i - start));
  }
  if (pieces.size() < 5) return false;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(pieces[4]), ec);
  if (ec) return false;
  if (addr.is_v4()) return addr.to_v4().to_bytes()[0] == 127;
  return addr.to_v6() == boost::asio::ip::address_v6::loopback();
}

const std::string* clipboard_text(const Json& m) {
  const std::string* t = json::string_member(m, "t");
  const std::string* text = json::string_member(m, "s");
  if (!t || *t != "text" || !text || text->size() > kMaxClipboardBytes) return nullptr;
  return text;
}

ControlMessage read_control(const Json& m) {
  const std::string* tp = json::string_member(m, "t");
  const std::string t = tp ? *tp : std::string();
  if (t == "auth") return control::Auth{};
  if (t == "ping") {
    auto ts = m.find("ts");
    return control::Ping{ts != m.end() ? *ts : Json(nullptr)};
  }
  if (t == "hello") return control::Hello{};
  if (t == "thumb") return control::Thumb{};
  if (t == "audio") {
    auto on = m.find("on");
    return control::Audio{!(on != m.end() && on->is_boolean() && !on->get<bool>())};
  }
  if (t == "keyframe") return control::KeyFrame{};
  if (t == "monitor") {
    control::Monitor monitor;
    if (auto it = m.find("index"); it != m.end()) monitor.index = json::as_uint(*it);
    return monitor;
  }
  if (t == "quality") {
    auto field = [&](const char* k) -> std::optional<std::uint64_t> {
      auto it = m.find(k);
      if (it == m.end()) return std::nullopt;
      return json::as_uint(*it);
    };
    return control::Quality{field("max_width"), field("fps"), field("bitrate")};
  }
  if (t == "wol") {
    const std::string* mac = json::string_member(m, "mac");
    const std::string* bcast = json::string_member(m, "bcast");
    return control::Wol{mac ? *mac : std::string(), bcast ? std::optional(*bcast) : std::nullopt};
  }
  if (t == "sas") return control::Sas{};
  if (t == "bye") return control::Bye{};
  return control::Other{};
}

AuthRequest read_auth(const Json& message) {
  AuthRequest r;
  if (const std::string* p = json::string_member(message, "proof"))
    if (auto decoded = base64::decode(*p)) r.proof = std::move(*decoded);
  const std::string* name = json::string_member(message, "name");
  r.name = auth::clean_viewer_name(name ? *name : std::string());
  return r;
}

}  // namespace zelk::session
