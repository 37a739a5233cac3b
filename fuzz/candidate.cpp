// A viewer's ICE candidate: the value of a "candidate" message (object or array form) and the
// candidate text in it, which decides whether the host passes it on to the ICE agent.
#include "fuzz_support.hpp"
#include "zelk/protocol.hpp"
#include "zelk/rtc/peer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelk;
  const std::string_view text = fuzz::text_of(data, size);
  (void)protocol::is_loopback_candidate(text);
  (void)rtc::is_mdns_candidate(text);
  auto value = json::parse_strict(text);
  if (!value) return 0;
  if (auto c = protocol::read_candidate(*value)) {
    FUZZ_CHECK(c->sdp_mline_index <= 65535);
    (void)protocol::is_loopback_candidate(c->candidate);
    (void)rtc::is_mdns_candidate(c->candidate);
  }
  return 0;
}
