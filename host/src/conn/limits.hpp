#pragma once
// How long a client of the local API or the direct-mode server may take, and how many may be open.
#include <chrono>
#include <cstddef>

namespace zelk::conn {

struct Limits {
  // Waiting for the first byte of a request, the next one on a kept-alive connection included.
  std::chrono::steady_clock::duration idle_time = std::chrono::seconds(60);
  // From a request's first byte to its last header byte; a client trickling its header is cut here.
  std::chrono::steady_clock::duration header_time = std::chrono::seconds(10);
  std::chrono::steady_clock::duration body_time = std::chrono::seconds(30);
  // Writing one reply to a client that does not read.
  std::chrono::steady_clock::duration write_time = std::chrono::seconds(30);
  // Well below the usual 1,024 open files, which the host shares with capture, sound and WebRTC.
  std::size_t max_connections = 64;
  // Bounds the request line, the header and a chunked body's trailer, which the parser keeps whole.
  std::size_t read_buffer = 16 * 1024;
};

}  // namespace zelk::conn
