#include "runtime/runtime.hpp"

#include "zelk/thread.hpp"

namespace zelk::rt {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
  if (workers == 0) workers = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
  for (unsigned i = 0; i < workers; ++i) {
    workers_.push_back(start_thread("zelk-rt", [this] { io_.run(); }));
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  io_.stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  blocking_.stop();
  blocking_.join();
}

}  // namespace zelk::rt
