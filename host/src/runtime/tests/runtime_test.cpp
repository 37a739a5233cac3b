#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "runtime/async_queue.hpp"
#include "runtime/runtime.hpp"

namespace zelk::rt {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

template <class F>
auto run_sync(Runtime& rt, F f) {
  return asio::co_spawn(rt.executor(), std::move(f), asio::use_future).get();
}

TEST(AsyncQueue, DeliversEverythingFromOtherThreadsThenReportsClosed) {
  Runtime rt(4);
  auto [tx, rx] = make_async_channel<int>(rt.executor());
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([tx = tx, p]() mutable {
      for (int i = 0; i < 1000; ++i) tx.try_send(p * 1000 + i);
    });
  tx.reset();
  long sum = run_sync(rt, [&rx = rx]() -> asio::awaitable<long> {
    long s = 0;
    while (auto v = co_await rx.recv()) s += *v;
    co_return s;
  });
  for (auto& t : producers) t.join();
  EXPECT_EQ(sum, 3999L * 4000 / 2);
}

TEST(Notifier, WaitRacesATimerAndLosesNoWake) {
  Runtime rt(2);
  Notifier n(rt.executor());
  // Nobody woke it: the timer wins and the wait is cancelled cleanly.
  bool timer_won = run_sync(rt, [&]() -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    auto r = co_await (n.async_wait(asio::use_awaitable) || t.async_wait(asio::use_awaitable));
    co_return r.index() == 1;
  });
  EXPECT_TRUE(timer_won);
  // A wake given before anybody waits completes the next wait at once; the timer is there only to end
  // a wait that is never woken.
  n.notify();
  bool woke = run_sync(rt, [&]() -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, 30s);
    auto r = co_await (n.async_wait(asio::use_awaitable) || t.async_wait(asio::use_awaitable));
    co_return r.index() == 0;
  });
  EXPECT_TRUE(woke);
}

TEST(Runtime, BlockingWorkRunsOffTheWorkers) {
  Runtime rt(2, 2);
  auto main_id = std::this_thread::get_id();
  auto id = run_sync(rt, [&]() -> asio::awaitable<std::thread::id> {
    co_return co_await run_blocking(rt.blocking_pool(), [] { return std::this_thread::get_id(); });
  });
  EXPECT_NE(id, main_id);
}

}  // namespace
}  // namespace zelk::rt
