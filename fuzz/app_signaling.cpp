// The viewer session's reader of signalling frames: from the signalling server (ID mode) and from a
// direct-mode host, one fresh session per input and mode. No WebRTC peer is made; an answer then has
// nothing to apply to and candidates wait, as before an answer.
//
// Input: one frame per line.
#include "app_support.hpp"

using namespace zelk;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::app_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto lines = fuzz::lines_of(fuzz::text_of(data, size));
  for (const char* target : {"123 456 789", "127.0.0.1:21118"}) {
    app::RemoteSession s("pw", app::Quality::balanced, "wss://signal.invalid/ws", *app::Target::parse(target));
    app::SessionProbe::withoutPeer(s);
    for (std::string_view line : lines) {
      app::SessionProbe::signal(s, line);
      FUZZ_CHECK(s.state() != app::SessionState::failed || s.error().has_value());
    }
    s.dispose();
  }
  fuzz::app_drain();
  return 0;
}
