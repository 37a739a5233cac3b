#include "signaling/handoff.hpp"

namespace zelk::signaling {

namespace asio = boost::asio;

std::optional<asio::ip::address> parse_viewer_ip(const Json* ip) {
  if (!ip || !ip->is_string()) return std::nullopt;
  const auto& text = ip->get_ref<const std::string&>();
  // A zone ("fe80::1%eth0") names an interface of the server's machine, not an address of the viewer.
  if (text.find('%') != std::string::npos) return std::nullopt;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return address;
}

asio::awaitable<void> forward_outgoing(std::string sid, session::SignalReceiver from_session, SendQueue send) {
  while (auto value = co_await from_session.recv()) {
    Json frame = Json::object();
    frame["t"] = "signal";
    frame["sid"] = sid;
    frame["data"] = std::move(*value);
    // Refused once the connection that started this task is gone; the session is not told.
    send(std::move(frame));
  }
}

asio::awaitable<void> start_session(std::string sid, std::vector<protocol::IceServer> ice,
                                    std::optional<asio::ip::address> remote, state::AppStateHandle app,
                                    session::SignalSender to_viewer, session::SignalReceiver from_viewer,
                                    Admit admit) {
  session::SessionRequest request;
  request.sid = std::move(sid);
  request.via = "server";
  request.ice = std::move(ice);
  request.remote = remote;
  request.app = std::move(app);
  request.to_viewer = std::move(to_viewer);
  request.from_viewer = std::move(from_viewer);
  // A refusal ("başka bir oturum etkin") is not logged on this road; admission logs a session's end.
  [[maybe_unused]] Status result = co_await admit(std::move(request));
}

}  // namespace zelk::signaling
