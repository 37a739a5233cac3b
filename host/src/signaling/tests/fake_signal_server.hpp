#pragma once
// Drives tests/fixtures/fake-signal-server (a Node process) from a test: commands go to its stdin, its
// events come back as JSON lines and are kept in arrival order.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zelk/json.hpp"

namespace zelk::testing {

class FakeSignalServer {
 public:
  explicit FakeSignalServer(std::vector<std::string> args = {});
  ~FakeSignalServer();
  FakeSignalServer(const FakeSignalServer&) = delete;
  FakeSignalServer& operator=(const FakeSignalServer&) = delete;

  int port() const { return port_; }
  const std::string& ca_path() const { return ca_path_; }
  std::string url(const std::string& scheme = "ws", const std::string& host = "127.0.0.1") const;

  // Sends a command and waits for the server to have carried it out.
  void command(Json cmd);
  void mode(const std::string& m) { command({{"cmd", "mode"}, {"mode", m}}); }
  void send_text(const std::string& conn, const std::string& text) {
    command({{"cmd", "send"}, {"conn", conn}, {"text", text}});
  }
  void send_json(const std::string& conn, const Json& j) { command({{"cmd", "send"}, {"conn", conn}, {"json", j}}); }

  // The first event (from index `from` on) that matches, waiting up to `timeout`.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& match,
                               std::chrono::milliseconds timeout = std::chrono::seconds(30), std::size_t from = 0);
  // The text frames that a connection sent, in order.
  std::vector<std::string> text_frames(int conn) const;
  std::vector<Json> events() const;
  std::size_t event_count() const;

 private:
  void read_loop();
  // Ends the server and the reader; also what the destructor does.
  void stop();

  int pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  int port_ = 0;
  std::string ca_path_;
  int next_seq_ = 1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Json> events_;
  bool ended_ = false;
};

}  // namespace zelk::testing
