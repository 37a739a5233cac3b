#pragma once
// What the signalling client and the direct-mode server hand to admission, and the two signalling
// queues of a session. The outbound queue (session to viewer) is read by the road that delivers it;
// the inbound queue (viewer to session) is read by the session task. Sends never wait; a value sent
// after its reader is gone is dropped.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "runtime/async_queue.hpp"
#include "state/state.hpp"
#include "zelk/json.hpp"
#include "zelk/protocol.hpp"

namespace zelk::session {

using SignalSender = sync::Sender<Json>;
using SignalReceiver = rt::AsyncReceiver<Json>;

struct SessionRequest {
  std::string sid;
  std::string via;  // "server" or "direct"
  std::vector<protocol::IceServer> ice;
  std::optional<std::string> udp_bind;  // "0.0.0.0:<port>" in direct mode
  std::optional<boost::asio::ip::address> remote;
  state::AppStateHandle app;
  SignalSender to_viewer;
  SignalReceiver from_viewer;
};

// The session engine's admission, awaited until the viewer's session is over (or refused at once when
// another session runs). Both roads (the signalling client and the direct-mode server) take it as a
// function so they can run against a stand-in.
using Admit = std::function<boost::asio::awaitable<Status>(SessionRequest)>;

}  // namespace zelk::session
