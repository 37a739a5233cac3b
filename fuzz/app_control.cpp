// The viewer session's readers of the host's data-channel messages (control and clipboard), one fresh
// session per input, first as a session that is still authenticating and then as a connected one.
//
// Input: one message per line, its first character naming the channel (c control, k clipboard).
#include "app_support.hpp"

using namespace zelk;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::app_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto lines = fuzz::lines_of(fuzz::text_of(data, size));
  for (bool connected : {false, true}) {
    app::RemoteSession s("pw", app::Quality::balanced, "", *app::Target::parse("127.0.0.1"));
    s.onThumb = [](const QByteArray&) {};
    s.onCursor = [](double, double) {};
    if (connected) app::SessionProbe::setConnected(s);
    for (std::string_view line : lines) {
      if (line.empty()) continue;
      const std::string_view body = line.substr(1);
      if (line[0] == 'k') app::SessionProbe::clipboard(s, body);
      else app::SessionProbe::control(s, body);
      // A state the screens can show, whatever was read.
      FUZZ_CHECK(!toString(s.state()).isEmpty());
      FUZZ_CHECK(s.state() != app::SessionState::failed || s.error().has_value());
    }
    for (const auto& m : s.monitors()) (void)m;
    s.dispose();
  }
  fuzz::app_drain();
  return 0;
}
