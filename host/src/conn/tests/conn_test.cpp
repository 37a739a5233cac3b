#include "conn/connections.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace zelk::conn {
namespace {

namespace asio = boost::asio;
namespace http = beast::http;
using tcp = asio::ip::tcp;

TEST(Connections, AFullTableClosesTheOldestIdleOrTurnsTheNewOneAway) {
  asio::io_context io;
  auto table = make_connections(2);
  std::vector<int> closed;
  auto a = table->open(io.get_executor(), [&] { closed.push_back(1); });
  auto b = table->open(io.get_executor(), [&] { closed.push_back(2); });
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(table->open(io.get_executor(), [] {}));  // both busy
  b->idle(true);
  a->idle(true);
  auto c = table->open(io.get_executor(), [] {});
  ASSERT_TRUE(c);
  io.run();
  EXPECT_EQ(closed, std::vector<int>{2});  // idle the longest
  b.reset();                              // its connection ends after the close
  a->idle(false);
  EXPECT_EQ(table->size(), 2u);
  EXPECT_FALSE(table->open(io.get_executor(), [] {}));
  a.reset();
  EXPECT_EQ(table->size(), 1u);
  EXPECT_TRUE(table->open(io.get_executor(), [] {}));
}

// A trailer field the parser cannot store makes Beast throw from inside its parser; read() turns it
// into an error of the connection, whatever the buffer lets in.
TEST(ConnRead, ParserExceptionsBecomeErrors) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  const std::string request = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-Big: " +
                              std::string(70000, 'a') + "\r\n\r\n";
  asio::write(client, asio::buffer(request));
  client.shutdown(tcp::socket::shutdown_send);

  beast::tcp_stream stream(std::move(server));
  beast::flat_buffer buffer;  // no maximum: only the parser stands in the way
  http::request_parser<http::string_body> parser;
  auto done = asio::co_spawn(io, read(stream, buffer, parser, false), asio::use_future);
  io.run();
  const beast::error_code ec = done.get();
  EXPECT_EQ(ec, make_error_code(ParseFault::too_long)) << ec.message();
  EXPECT_EQ(failed_read_status(ec, parser), 431u);
}

}  // namespace
}  // namespace zelk::conn
