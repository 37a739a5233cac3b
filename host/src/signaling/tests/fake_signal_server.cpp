#include "signaling/tests/fake_signal_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace zelk::testing {

FakeSignalServer::FakeSignalServer(std::vector<std::string> args) {
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::vector<std::string> argv_text = {"node", ZELK_FAKE_SIGNAL_SERVER};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn node");
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  to_child_ = in_pipe[1];
  from_child_ = out_pipe[0];
  reader_ = std::thread([this] { read_loop(); });
  // Making its TLS keys takes a loaded machine a while; the wait ends at once if the server dies.
  auto ready = wait_for([](const Json& e) { return e.value("ev", "") == "ready"; }, std::chrono::seconds(60));
  if (!ready) {
    stop();  // the destructor does not run for an object that never was
    throw std::runtime_error("fake signalling server did not start");
  }
  port_ = (*ready)["port"].get<int>();
  if ((*ready)["ca"].is_string()) ca_path_ = (*ready)["ca"].get<std::string>();
}

FakeSignalServer::~FakeSignalServer() { stop(); }

void FakeSignalServer::stop() {
  if (to_child_ >= 0) ::close(to_child_);
  to_child_ = -1;
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  if (reader_.joinable()) reader_.join();
  if (from_child_ >= 0) ::close(from_child_);
  from_child_ = -1;
}

std::string FakeSignalServer::url(const std::string& scheme, const std::string& host) const {
  return scheme + "://" + host + ":" + std::to_string(port_) + "/ws";
}

void FakeSignalServer::read_loop() {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(from_child_, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      Json ev = Json::parse(line, nullptr, false);
      if (ev.is_discarded()) continue;
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(ev));
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  cv_.notify_all();
}

void FakeSignalServer::command(Json cmd) {
  int seq;
  {
    std::lock_guard lock(mutex_);
    seq = next_seq_++;
  }
  cmd["seq"] = seq;
  std::string line = cmd.dump() + "\n";
  if (::write(to_child_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    throw std::runtime_error("write to fake server");
  auto ack = wait_for([seq](const Json& e) { return e.value("ev", "") == "ack" && e.value("seq", 0) == seq; });
  if (!ack) throw std::runtime_error("fake server did not acknowledge " + cmd.dump());
}

std::optional<Json> FakeSignalServer::wait_for(const std::function<bool(const Json&)>& match,
                                               std::chrono::milliseconds timeout, std::size_t from) {
  std::unique_lock lock(mutex_);
  std::size_t seen = from;
  std::optional<Json> found;
  cv_.wait_for(lock, timeout, [&] {
    for (; seen < events_.size(); ++seen) {
      if (match(events_[seen])) {
        found = events_[seen];
        return true;
      }
    }
    return ended_;
  });
  return found;
}

std::vector<std::string> FakeSignalServer::text_frames(int conn) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& e : events_)
    if (e.value("ev", "") == "frame" && e.value("conn", 0) == conn && e.value("kind", "") == "text")
      out.push_back(e["data"].get<std::string>());
  return out;
}

std::vector<Json> FakeSignalServer::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::size_t FakeSignalServer::event_count() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

}  // namespace zelk::testing
