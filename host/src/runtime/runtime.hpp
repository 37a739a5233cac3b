#pragma once
// The host's asynchronous runtime: an io_context run by worker threads for network tasks, and a
// separate pool for blocking work (approval prompts, Wake-on-LAN, system calls that may stall), so a
// blocking call never holds up a worker.
#include <functional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelk::rt {

namespace asio = boost::asio;

class Runtime {
 public:
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Stops the workers and drops the tasks that still run.
  void shutdown();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

// Runs `fn` on `pool` and resumes the calling coroutine, on its own executor, with the result.
// Deliberately not a coroutine itself: this compiler destroys a coroutine's by-value callable
// parameters twice.
template <class Fn>
auto run_blocking(asio::thread_pool& pool, Fn fn) {
  using R = std::invoke_result_t<Fn>;
  return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      [&pool](auto handler, Fn job) {
        auto ex = asio::get_associated_executor(handler);
        asio::post(pool, [handler = std::move(handler), job = std::move(job), ex]() mutable {
          R result = job();
          asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace zelk::rt
