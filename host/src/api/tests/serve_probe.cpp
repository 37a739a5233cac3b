// Runs the local API alone on the given port: `api_serve_probe <folder> <port>`. Ends by itself with 0
// after a second when the server is serving; the server ends it with 3 when the port is taken.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "api/server.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  zelk::log::init(argv[1], "host.log");
  auto config = zelk::state::Config::defaults();
  config.api_port = static_cast<std::uint16_t>(std::stoi(argv[2]));
  auto app = zelk::state::AppState::create(argv[1], config, false);
  zelk::rt::Runtime rt(2);
  boost::asio::co_spawn(rt.executor(), zelk::api::serve(app, {}), boost::asio::detached);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return 0;
}
