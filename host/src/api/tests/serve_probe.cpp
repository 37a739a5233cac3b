// Runs the local API alone on the given port: `api_serve_probe <folder> <port>`. Ends by itself with 0
// once the server has logged that it serves (4 if it never does); the server ends it with 3 when the
// port is taken.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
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
  // The log line, not a time: a loaded machine may take seconds to get there.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    std::stringstream log;
    log << std::ifstream(std::string(argv[1]) + "/host.log").rdbuf();
    if (log.str().find("yerel API: http://") != std::string::npos) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 4;
}
