#include "state/close_signal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "state/active_session.hpp"

namespace zelk::state {
namespace {

namespace asio = boost::asio;

TEST(CloseSignal, SendsWakeEvenWithTheSameValue) {
  rt::Runtime rt(2);
  auto [tx, rx] = make_close_signal(rt.executor());
  EXPECT_TRUE(tx.send(true));
  EXPECT_TRUE(asio::co_spawn(rt.executor(), rx.changed(), asio::use_future).get());
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(tx.send(true));  // same value, new version
  EXPECT_TRUE(asio::co_spawn(rt.executor(), rx.changed(), asio::use_future).get());
  EXPECT_TRUE(rx.value());
}

TEST(CloseSignal, WaiterWokenFromAnotherThreadAndClosedWhenSendersGo) {
  rt::Runtime rt(2);
  auto [tx, rx] = make_close_signal(rt.executor());
  auto fut = asio::co_spawn(rt.executor(), rx.changed(), asio::use_future);
  std::thread([tx = tx] { tx.send(true); }).join();
  EXPECT_TRUE(fut.get());
  auto closed = asio::co_spawn(rt.executor(), rx.changed(), asio::use_future);
  { auto gone = std::move(tx); }
  EXPECT_FALSE(closed.get());
}

TEST(CloseSignal, SendWithoutReceiversChangesNothing) {
  rt::Runtime rt(1);
  auto [tx, rx] = make_close_signal(rt.executor());
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(true));
  auto again = tx.subscribe(rt.executor());
  EXPECT_FALSE(again.value());
  EXPECT_FALSE(again.has_changed());
}

TEST(RemoteText, Forms) {
  using asio::ip::make_address;
  EXPECT_EQ(remote_text(std::nullopt), "bilinmiyor");
  EXPECT_EQ(remote_text(make_address("192.168.1.20")), "192.168.1.20");
  EXPECT_EQ(remote_text(make_address("::ffff:10.0.0.1")), "::ffff:10.0.0.1");
  EXPECT_EQ(remote_text(make_address("2001:DB8:0:0:1:0:0:1")), "2001:db8::1:0:0:1");
  EXPECT_EQ(remote_text(make_address("fe80::1%1")), "fe80::1");
  // Only the mapped form keeps a dotted tail: IPv4-compatible and other addresses are plain groups.
  EXPECT_EQ(remote_text(make_address("::198.51.100.1")), "::c633:6401");
  EXPECT_EQ(remote_text(make_address("::1.2.3.4")), "::102:304");
  EXPECT_EQ(remote_text(make_address("64:ff9b::198.51.100.1")), "64:ff9b::c633:6401");
  EXPECT_EQ(remote_text(make_address("2001:db8:0:1:0:0:0:1")), "2001:db8:0:1::1");
  EXPECT_EQ(remote_text(make_address("2001:db8:0:0:1:0:0:1")), "2001:db8::1:0:0:1");
  EXPECT_EQ(remote_text(make_address("2001:0:1:2:3:4:5:0")), "2001:0:1:2:3:4:5:0");
  EXPECT_EQ(remote_text(make_address("::")), "::");
  EXPECT_EQ(remote_text(make_address("::1")), "::1");
  EXPECT_EQ(remote_text(make_address("1::")), "1::");
}

}  // namespace
}  // namespace zelk::state
