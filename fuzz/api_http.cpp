// The local API's server, running for real on a loopback port: each input is the whole byte stream of
// one client connection (request line, headers, any body, further requests on the same connection).
// The token is one the fuzzer cannot know, so the state never changes and every body is still read,
// parsed and answered; a request past what the parser takes must end in an answer, not in a crash or
// a connection left hanging.
#include "api/server.hpp"
#include "loopback.hpp"
#include "state/state.hpp"

namespace {

using namespace zelk;

std::uint16_t g_port = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_log();
  g_port = fuzz::free_port();
  state::Config config = state::Config::defaults();
  config.api_port = g_port;
  config.direct_enabled = false;
  auto app = state::AppState::create(fuzz::scratch_dir("api"), config, false);
  api::Deps deps;
  deps.list_monitors = [] { return std::vector<capture::MonitorInfo>{{0, "DP-1", 0, 0, 1920, 1080, true}}; };
  deps.list_adapters = [] { return Json::array(); };
  deps.set_update_event = [] { return false; };
  static fuzz::ServerThread server([app, deps]() { return api::serve(app, deps); });
  fuzz::ServerThread::wait_listening(g_port);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string reply = fuzz::exchange(g_port, fuzz::text_of(data, size));
  // Whatever came, anything the server said is HTTP.
  if (!reply.empty()) FUZZ_CHECK(reply.starts_with("HTTP/1."));
  return 0;
}
