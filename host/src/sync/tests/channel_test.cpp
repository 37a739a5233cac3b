#include "sync/channel.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace zelk::sync {
namespace {

TEST(Channel, BoundedRefusesWhenFullAndClosesWhenSendersGo) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), SendResult::Ok);
  EXPECT_EQ(tx.try_send(2), SendResult::Ok);
  EXPECT_EQ(tx.try_send(3), SendResult::Full);
  auto tx2 = tx;
  tx.reset();
  EXPECT_FALSE(rx.closed());
  tx2.reset();
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_TRUE(rx.closed());
}

TEST(Channel, SendAfterReceiverGoneIsClosed) {
  auto [tx, rx] = make_channel<int>();
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.try_send(1), SendResult::Closed);
  EXPECT_FALSE(tx.receiver_alive());
}

TEST(Channel, WakerAndBlockingReceiveAcrossThreads) {
  auto [tx, rx] = make_channel<int>();
  std::atomic<int> wakes{0};
  rx.set_waker([&] { ++wakes; });
  std::thread t([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 100; ++i) tx.try_send(i);
  });
  int sum = 0;
  while (auto v = rx.recv()) sum += *v;
  t.join();
  EXPECT_EQ(sum, 4950);
  EXPECT_EQ(wakes.load(), 101);  // 100 sends and the close
}

}  // namespace
}  // namespace zelk::sync
