// The direct-mode server, running for real on a loopback port: each input is the whole byte stream
// of one connection. Plain requests get the page or an error; an upgrade to "/ws" is followed by the
// viewer's WebSocket frames, which reach a stand-in of admission that reads them as the session reads
// its signalling messages (the offer's text, candidates).
#include "direct/server.hpp"
#include "loopback.hpp"
#include "zelk/protocol.hpp"
#include "state/state.hpp"

namespace {

using namespace zelk;
namespace asio = boost::asio;

std::uint16_t g_port = 0;

asio::awaitable<Status> admit(session::SessionRequest request) {
  while (auto message = co_await request.from_viewer.recv()) {
    if (!message->is_object()) continue;
    const std::string* type = json::string_member(*message, "type");
    if (!type) continue;
    if (*type == "bye") break;
    if (*type == "offer") {
      if (json::string_member(*message, "sdp")) request.to_viewer.try_send(Json{{"type", "answer"}, {"sdp", "v=0"}});
    } else if (*type == "candidate") {
      auto it = message->find("candidate");
      if (it == message->end()) continue;
      if (auto c = protocol::read_candidate(*it)) (void)protocol::is_loopback_candidate(c->candidate);
    }
  }
  request.to_viewer.try_send(Json{{"type", "bye"}});
  co_return Status{};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_log();
  g_port = fuzz::free_port();
  state::Config config = state::Config::defaults();
  config.direct_enabled = true;
  config.direct_port = g_port;
  auto app = state::AppState::create(fuzz::scratch_dir("direct"), config, false);
  direct::Deps deps;
  deps.admit = admit;
  deps.page = [] { return std::string_view("<html><script>const mode = \"__ZELK_MODE__\";</script></html>"); };
  deps.listen_address = "127.0.0.1";
  static fuzz::ServerThread server([app, deps]() { return direct::serve(app, deps); });
  fuzz::ServerThread::wait_listening(g_port);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string reply = fuzz::exchange(g_port, fuzz::text_of(data, size));
  if (!reply.empty()) FUZZ_CHECK(reply.starts_with("HTTP/1."));
  return 0;
}
