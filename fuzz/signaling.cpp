// What the signalling server sends the host, one message per line, read with the parts of the link
// that take it apart: "registered" (the ID), "error", "incoming" (session id, ICE servers, viewer
// address), "signal" (a viewer's message for its session: the offer's text, candidates), "peer_left".
#include "fuzz_support.hpp"
#include "signaling/handoff.hpp"
#include "zelk/protocol.hpp"

namespace {

using namespace zelk;

// What the session does with a viewer's signalling message before the WebRTC stack sees it.
void viewer_message(const Json& message) {
  const protocol::SignalMessage signal = protocol::read_signal(message);
  if (const auto* m = std::get_if<protocol::signal::CandidateMessage>(&signal); m && m->candidate) {
    FUZZ_CHECK(m->candidate->sdp_mline_index <= 65535);
    (void)protocol::is_loopback_candidate(m->candidate->candidate);
  }
}

void server_message(std::string_view text) {
  auto parsed = json::parse_strict(text, json::DuplicateKeys::last_wins);
  if (!parsed) return;
  Json msg = std::move(*parsed);
  const std::string* kind = json::string_member(msg, "t");
  if (!kind) return;
  if (*kind == "registered") {
    (void)json::string_member(msg, "id");
  } else if (*kind == "error") {
    (void)json::string_member(msg, "message");
  } else if (*kind == "incoming") {
    if (!json::string_member(msg, "sid")) return;
    (void)protocol::read_ice_servers(msg.contains("ice") ? &msg["ice"] : nullptr);
    if (auto ip = signaling::parse_viewer_ip(msg.contains("ip") ? &msg["ip"] : nullptr))
      FUZZ_CHECK(ip->is_v4() || ip->to_v6().scope_id() == 0);
  } else if (*kind == "signal") {
    if (auto data = msg.find("data"); data != msg.end()) viewer_message(*data);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (std::string_view line : fuzz::lines_of(fuzz::text_of(data, size))) server_message(line);
  return 0;
}
