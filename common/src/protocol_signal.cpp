// The signalling objects: candidates, ICE servers and the offer/answer/candidate/bye messages.
#include <cctype>
#include <iterator>

#include <boost/asio/ip/address.hpp>

#include "zelk/protocol.hpp"

namespace zelk::protocol {

Json Candidate::to_json() const {
  Json j = Json::object();
  j["candidate"] = candidate;
  j["sdpMid"] = sdp_mid;
  j["sdpMLineIndex"] = sdp_mline_index;
  j["usernameFragment"] = username_fragment ? Json(*username_fragment) : Json(nullptr);
  return j;
}

Result<Candidate> Candidate::from_json(const Json& value) {
  if (!value.is_object()) return Error("candidate is not an object");
  auto c = read_candidate(value);
  if (!c) return Error("candidate not readable");
  return std::move(*c);
}

// Read in place: a copy of a peer's value would recurse as deep as the peer nested it.
std::optional<Candidate> read_candidate(const Json& v) {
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
  Candidate c;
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

std::optional<std::string_view> candidate_address(std::string_view candidate) {
  if (candidate.starts_with("candidate:")) candidate.remove_prefix(10);
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  std::size_t i = 0;
  for (int field = 1; i < candidate.size();) {
    while (i < candidate.size() && space(candidate[i])) ++i;
    const std::size_t start = i;
    while (i < candidate.size() && !space(candidate[i])) ++i;
    if (i > start && field++ == 5) return candidate.substr(start, i - start);
  }
  return std::nullopt;
}

bool is_loopback_candidate(std::string_view candidate) {
  auto text = candidate_address(candidate);
  if (!text) return false;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(*text), ec);
  if (ec) return false;
  if (addr.is_v4()) return addr.to_v4().to_bytes()[0] == 127;
  return addr.to_v6() == boost::asio::ip::address_v6::loopback();
}

Json to_json(const IceServer& server) {
  return Json{{"urls", server.urls}, {"username", server.username}, {"credential", server.credential}};
}

std::vector<IceServer> read_ice_servers(const Json* ice) {
  std::vector<IceServer> out;
  if (!ice || !ice->is_array()) return {};
  for (const Json& entry : *ice) {
    if (!entry.is_object()) return {};
    IceServer server;
    auto urls = entry.find("urls");
    if (urls == entry.end() || !urls->is_array()) return {};
    for (const Json& u : *urls) {
      if (!u.is_string()) return {};
      server.urls.push_back(u.get<std::string>());
    }
    for (auto [key, field] : {std::pair{"username", &server.username}, std::pair{"credential", &server.credential}}) {
      auto it = entry.find(key);
      if (it == entry.end()) continue;
      if (!it->is_string()) return {};
      *field = it->get<std::string>();
    }
    out.push_back(std::move(server));
  }
  return out;
}

namespace {

std::optional<std::string> text_member(const Json& m, const char* key) {
  const std::string* s = json::string_member(m, key);
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

}  // namespace

SignalMessage read_signal(const Json& m) {
  if (!m.is_object()) return signal::Other{};
  const std::string* type = json::string_member(m, "type");
  if (!type) return signal::Other{};
  if (*type == "offer") return signal::Offer{text_member(m, "sdp")};
  if (*type == "answer") return signal::Answer{text_member(m, "sdp")};
  if (*type == "candidate") {
    auto it = m.find("candidate");
    return signal::CandidateMessage{it == m.end() ? std::nullopt : read_candidate(*it)};
  }
  if (*type == "bye") return signal::Bye{text_member(m, "reason")};
  return signal::Other{};
}

Json to_json(const signal::Offer& m) { return Json{{"type", "offer"}, {"sdp", m.sdp.value_or("")}}; }

Json to_json(const signal::Answer& m) { return Json{{"type", "answer"}, {"sdp", m.sdp.value_or("")}}; }

Json to_json(const signal::CandidateMessage& m) {
  return Json{{"type", "candidate"}, {"candidate", m.candidate.value_or(Candidate{}).to_json()}};
}

Json to_json(const signal::Bye& m) {
  Json j{{"type", "bye"}};
  if (m.reason) j["reason"] = *m.reason;
  return j;
}

}  // namespace zelk::protocol
