#pragma once
// A small WebSocket client for tests, playing a viewer: every operation gives up after a time limit
// instead of hanging the test.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "zelk/json.hpp"

namespace zelk::testing {

class WsClient {
 public:
  using error_code = boost::system::error_code;

  // Connects and opens the WebSocket on `path`; check ok() afterwards.
  WsClient(int port, const std::string& path = "/ws") {
    using boost::asio::ip::tcp;
    error_code ec;
    tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    ws_.next_layer().connect(ep, ec);
    if (ec) {
      error_ = ec;
      return;
    }
    bool done = false;
    ws_.async_handshake("127.0.0.1:" + std::to_string(port), path, [&](error_code e) {
      error_ = e;
      done = true;
    });
    finish(done);
  }

  bool ok() const { return !error_; }
  // The code of the close frame that ended recv(), if one did.
  std::uint16_t close_code() const { return ws_.reason().code; }
  const error_code& error() const { return error_; }

  void send_text(const std::string& text) {
    ws_.text(true);
    error_code ec;
    ws_.write(boost::asio::buffer(text), ec);
  }
  void send_json(const Json& j) { send_text(json::dump(j)); }
  void send_binary(const std::string& bytes) {
    ws_.binary(true);
    error_code ec;
    ws_.write(boost::asio::buffer(bytes), ec);
  }

  // The next text message, or nothing (error() then tells why: time-out, a close frame, end of stream).
  std::optional<std::string> recv(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    boost::beast::flat_buffer buffer;
    bool done = false;
    ws_.async_read(buffer, [&](error_code e, std::size_t) {
      error_ = e;
      done = true;
    });
    if (!finish(done, limit)) error_ = boost::asio::error::timed_out;
    if (error_) return std::nullopt;
    return boost::beast::buffers_to_string(buffer.data());
  }
  std::optional<Json> recv_json(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto text = recv(limit);
    if (!text) return std::nullopt;
    return Json::parse(*text, nullptr, false);
  }

  // The header of a text frame announcing `length` payload bytes, and none of them: a peer that measures
  // a message against its limit must answer the header alone.
  void send_frame_header(std::uint64_t length) {
    unsigned char header[14] = {0x81, 0x80 | 127};
    for (int i = 0; i < 8; ++i) header[2 + i] = static_cast<unsigned char>(length >> (8 * (7 - i)));
    header[10] = 0x5a;  // the masking key: any four bytes
    header[11] = 0x3c;
    header[12] = 0x96;
    header[13] = 0xe1;
    error_code ec;
    boost::asio::write(ws_.next_layer(), boost::asio::buffer(header), ec);
  }

  void close_tcp() {
    error_code ec;
    ws_.next_layer().close(ec);
  }

 private:
  bool finish(bool& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    io_.restart();
    io_.run_for(limit);
    if (done) return true;
    error_code ec;
    ws_.next_layer().cancel(ec);
    io_.restart();
    io_.run();
    return false;
  }

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
  error_code error_;
};

}  // namespace zelk::testing
