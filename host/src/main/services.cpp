#include "main/services.hpp"

#include <boost/asio/co_spawn.hpp>

#include "api/server.hpp"
#include "capture/capture.hpp"
#include "direct/server.hpp"
#include "session/session.hpp"
#include "signaling/client.hpp"
#include "api/json_lists.hpp"
#include "web/page.hpp"
#include "wol/wol.hpp"

namespace zelk::host {

void start_servers(rt::Runtime& runtime, const state::AppStateHandle& app, conn::Listener api_listener,
                   std::optional<conn::Listener> direct_listener) {
  auto env = session::SessionEnv::system(runtime.blocking_pool());
  signaling::Admit admit = [env](session::SessionRequest r) { return session::admit_viewer(std::move(r), env); };
  // The servers never return on their own; an exception ends only the server it came from.
  auto ignore = [](std::exception_ptr) {};
  api::Deps api_deps;
  api_deps.list_monitors = [] { return capture::list_monitors(); };
  api_deps.list_adapters = [] { return api::adapters_to_json(wol::list_adapters()); };
  boost::asio::co_spawn(runtime.executor(), api::serve(app, std::move(api_deps), std::move(api_listener)), ignore);
  direct::Deps direct_deps;
  direct_deps.admit = admit;
  direct_deps.page = [] { return web::page(); };
  if (direct_listener)
    boost::asio::co_spawn(runtime.executor(), direct::serve(app, std::move(direct_deps), std::move(*direct_listener)),
                          ignore);
  signaling::Deps signal_deps;
  signal_deps.admit = admit;
  boost::asio::co_spawn(runtime.executor(), signaling::run(app, std::move(signal_deps)), ignore);
}

}  // namespace zelk::host
