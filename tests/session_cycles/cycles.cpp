#include "cycles.hpp"

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "support/loopback.hpp"
#include "zelk/auth_proof.hpp"
#include "zelk/base64.hpp"
#include "zelk/cat.hpp"
#include "zelk/rtc/peer.hpp"

extern char** environ;

namespace zelk::cycles {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

constexpr const char* kHostAddress = "198.51.100.1";  // the namespace's veth end, see with-netns
constexpr const char* kToken = "cyclesTokenA1b2C3d4E5f6G7h8I9j0K";
// Limits for what a loaded 2-core machine (or three busy processes per core, the host pinned to a core it
// shares) may take: a host starting up to its local API, one answer of that API, a session from its offer
// to the proof's acceptance. Every wait ends at the event, and at once where the host has ended (its
// process, or the WebSocket it closes when it goes).
constexpr auto kHostReady = 90s;
constexpr auto kApiAnswer = 20s;
constexpr auto kAdmission = 90s;

// Everything the viewer hears, in arrival order: signalling messages, control messages, channel opens.
struct Event {
  enum Kind { signal, control, opened, ws_closed } kind;
  Json value;
};

class Events {
 public:
  void push(Event e) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  std::optional<Event> next(clk::time_point until) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, until, [&] { return !queue_.empty(); })) return std::nullopt;
    Event e = std::move(queue_.front());
    queue_.pop_front();
    return e;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> queue_;
};

// The direct WebSocket with its own I/O thread: every received text goes to `events`.
class SignalSocket {
 public:
  SignalSocket(Events& events) : events_(events) {}
  ~SignalSocket() { close(); }

  Status open(const std::string& host, int port) {
    beast::error_code ec;
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address(host), static_cast<unsigned short>(port)), ec);
    if (!ec) ws_.handshake(cat(host, ":", port), "/ws", ec);
    if (ec) return Error(cat("WebSocket: ", ec.message()));
    read();
    thread_ = std::thread([this] { io_.run(); });
    return {};
  }

  void send(const Json& value) {
    asio::post(io_, [this, text = json::dump(value)] {
      out_.push_back(text);
      if (out_.size() == 1) write();
    });
  }

  void close() {
    if (!thread_.joinable()) return;
    asio::post(io_, [this] {
      beast::error_code ec;
      ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
      ws_.next_layer().close(ec);
    });
    work_.reset();
    thread_.join();
  }

 private:
  void read() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        events_.push({Event::ws_closed, {}});
        return;
      }
      auto j = Json::parse(beast::buffers_to_string(buffer_.data()), nullptr, false);
      buffer_.consume(buffer_.size());
      if (!j.is_discarded()) events_.push({Event::signal, std::move(j)});
      read();
    });
  }
  void write() {
    ws_.text(true);
    ws_.async_write(asio::buffer(out_.front()), [this](beast::error_code ec, std::size_t) {
      out_.pop_front();
      if (!ec && !out_.empty()) write();
    });
  }

  Events& events_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(io_)};
  websocket::stream<tcp::socket> ws_{io_};
  beast::flat_buffer buffer_;
  std::deque<std::string> out_;
  std::thread thread_;
};

Result<Json> get_json(int port, const std::string& target, const std::string& token) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set("x-zelk-token", token);
  http::response<http::string_body> res;
  beast::flat_buffer buffer;
  beast::error_code failure;
  stream.expires_after(kApiAnswer);
  stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
                       [&](beast::error_code ec) {
                         if (ec) return void(failure = ec);
                         http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
                           if (ec) return void(failure = ec);
                           http::async_read(stream, buffer, res, [&](beast::error_code ec, std::size_t) { failure = ec; });
                         });
                       });
  io.run();
  if (failure) return Error(cat(target, ": ", failure.message()));
  if (res.result_int() != 200) return Error(cat(target, ": HTTP ", res.result_int()));
  auto j = Json::parse(res.body(), nullptr, false);
  if (j.is_discarded()) return Error(cat(target, ": not JSON"));
  return j;
}

}  // namespace

Result<std::unique_ptr<HostProcess>> HostProcess::start(const fs::path& binary, std::optional<int> cpu) {
  return spawn(binary, cpu, false);
}

Result<std::unique_ptr<HostProcess>> HostProcess::start_service(const fs::path& binary, std::optional<int> cpu) {
  return spawn(binary, cpu, true);
}

Result<std::unique_ptr<HostProcess>> HostProcess::spawn(const fs::path& binary, std::optional<int> cpu, bool service) {
  std::unique_ptr<HostProcess> p(new HostProcess());
  std::string templ = (fs::temp_directory_path() / "zelk-cycles-XXXXXX").string();
  if (!::mkdtemp(templ.data())) return Error::from_errno(errno);
  p->dir_ = templ;
  const fs::path config = p->dir_ / "config";
  fs::create_directories(config);
  fs::permissions(config, fs::perms::owner_all);
  {
    std::ofstream out(config / "config.json");
    out << json::dump(Json{{"server_url", ""}, {"direct_enabled", true}, {"direct_port", kDirectPort},
                           {"api_port", kApiPort}, {"api_token", kToken}, {"config_version", 2}});
  }
  p->log_file_ = config / "host.log";
  p->token_ = kToken;

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("ZELK_CONFIG_DIR=") || v.starts_with("ZELK_TEST_") || v.starts_with("COMPUTERNAME=") ||
        v.starts_with("NOTIFY_SOCKET="))
      continue;
    env_text.emplace_back(v);
  }
  env_text.push_back("ZELK_CONFIG_DIR=" + config.string());
  env_text.push_back("COMPUTERNAME=CYCLES-PC");
  const fs::path panel = p->dir_ / "home/.local/share/ZelkRemote/panel.json";
  if (service) {
    p->service_log_ = config / "service.log";
    const fs::path notify = p->dir_ / "notify";
    p->notify_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (notify.string().size() >= sizeof addr.sun_path) return Error("notification socket path too long");
    std::strcpy(addr.sun_path, notify.c_str());
    if (p->notify_fd_ < 0 || ::bind(p->notify_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return Error::from_errno(errno, "notification socket");
    fs::create_directories(p->dir_ / "home");
    fs::create_directories(p->dir_ / "root");
    const char* display = std::getenv("DISPLAY");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::ofstream(p->dir_ / "session") << "id=stops\nuid=" << ::getuid() << "\nhome=" << (p->dir_ / "home").string()
                                        << "\ndisplay=" << (display ? display : "")
                                        << "\nruntime_dir=" << (runtime ? runtime : "") << "\n";
    env_text.push_back("ZELK_TEST_ROOT=" + (p->dir_ / "root").string());
    env_text.push_back("ZELK_TEST_SESSION_FILE=" + (p->dir_ / "session").string());
    env_text.push_back("NOTIFY_SOCKET=" + notify.string());
  }
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string bin = binary.string();
  std::string service_arg = "--service";
  char* host_argv[] = {bin.data(), nullptr};
  char* service_argv[] = {bin.data(), service_arg.data(), nullptr};
  char** argv = service ? service_argv : host_argv;

  // The host's console copy of its log goes to a file: the figures read host.log.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string console = (p->dir_ / "console.txt").string();
  posix_spawn_file_actions_addopen(&actions, 1, console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The child takes this thread's processors, so every thread of the host is held from its first.
  cpu_set_t before;
  const bool pinned = cpu && ::sched_getaffinity(0, sizeof before, &before) == 0;
  if (pinned) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(*cpu, &one);
    (void)::sched_setaffinity(0, sizeof one, &one);
  }
  int rc = posix_spawn(&p->pid_, bin.c_str(), &actions, nullptr, argv, envp.data());
  if (pinned) (void)::sched_setaffinity(0, sizeof before, &before);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    p->pid_ = -1;
    return Error(cat("zelk-host could not start: ", std::strerror(rc)));
  }
  const auto end = clk::now() + kHostReady;
  for (;;) {
    if (service && p->token_ == kToken) {
      // The agent's own token, once it has written its panel file.
      std::ifstream in(panel);
      auto j = Json::parse(in, nullptr, false);
      if (!j.is_discarded() && j.contains("api_token")) p->token_ = j["api_token"].get<std::string>();
    }
    if ((!service || p->token_ != kToken) && p->status()) break;
    if (!p->running()) return Error("zelk-host ended at start");
    if (clk::now() > end) return Error("zelk-host's local API did not answer");
    std::this_thread::sleep_for(100ms);
  }
  return p;
}

pid_t HostProcess::serving_pid() const {
  if (service_log_.empty()) return pid_;
  std::ifstream in(cat("/proc/", pid_, "/task/", pid_, "/children"));
  pid_t agent = -1;
  in >> agent;
  return agent;
}

HostProcess::~HostProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && running(); ++i) std::this_thread::sleep_for(50ms);
    if (running()) ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (notify_fd_ >= 0) ::close(notify_fd_);
  std::error_code ec;
  if (!dir_.empty() && !std::getenv("ZELK_CYCLES_KEEP")) fs::remove_all(dir_, ec);
}

int HostProcess::stop(int signal) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  int status = 0;
  const auto end = clk::now() + 60s;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (clk::now() > end) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid_ = -1;
  return status;
}

bool HostProcess::running() const {
  if (pid_ <= 0) return false;
  int status = 0;
  return ::waitpid(pid_, &status, WNOHANG) == 0;
}

Result<Json> HostProcess::status() const { return get_json(kApiPort, "/api/status", token_); }

Figures read_figures(pid_t pid) {
  Figures f;
  std::ifstream in(cat("/proc/", pid, "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) f.rss_kb = std::atol(line.c_str() + 6);
    else if (line.starts_with("Threads:")) f.threads = std::atoi(line.c_str() + 8);
  }
  if (DIR* d = ::opendir(cat("/proc/", pid, "/fd").c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++f.open_files;
    ::closedir(d);
  }
  return f;
}

int count_lines(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

namespace {

Sample run_one(HostProcess& host, int number, std::chrono::milliseconds hold, bool offer_av1,
               const std::function<void()>* mid_stream) {
  Sample s;
  s.session = number;
  const int lines_before = count_lines(host.log_file());
  const auto t0 = clk::now();
  auto fail = [&](std::string why) {
    s.failure = std::move(why);
    return s;
  };
  auto status = host.status();
  if (!status) return fail(status.error().chain());
  const std::string password = (*status).value("temp_password", "");

  {
    Events events;
    rtc::test::SerialExecutor exec;
    SignalSocket ws(events);
    if (auto st = ws.open(kHostAddress, HostProcess::kDirectPort); !st) return fail(st.error().chain());

    std::atomic<int> video_units{0};
    rtc::PeerHandlers h;
    h.on_local_candidate = [&ws](rtc::Candidate c) {
      if (!c.candidate.empty()) ws.send(Json{{"type", "candidate"}, {"candidate", c.to_json()}});
    };
    h.on_media = [&video_units](rtc::EncodedUnit u) {
      if (u.kind == rtc::MediaKind::video) ++video_units;
    };
    auto created = rtc::Peer::create({}, std::move(h), exec.executor());
    if (!created) return fail(created.error().chain());
    std::shared_ptr<rtc::Peer> peer = *created;
    // Whatever happens below, the peer is closed through the executor before that goes away.
    struct Closer {
      std::shared_ptr<rtc::Peer>& peer;
      ~Closer() {
        std::promise<void> closed;
        peer->close([&] { closed.set_value(); });
        // The executor goes with this scope: waited for as long as a loaded machine's teardown takes.
        closed.get_future().wait_for(60s);
      }
    } closer{peer};
    if (auto st = peer->add_receive_transceivers(); !st) return fail(st.error().chain());
    std::shared_ptr<rtc::DataChannel> control, input;
    for (const char* label : {"control", "input", "clipboard", "file"}) {
      auto ch = peer->create_data_channel(label);
      if (!ch) return fail(ch.error().chain());
      if (std::string_view(label) == "control") {
        rtc::ChannelHandlers ch_h;
        ch_h.on_open = [&events] { events.push({Event::opened, {}}); };
        ch_h.on_text = [&events](std::string text) {
          auto j = Json::parse(text, nullptr, false);
          if (!j.is_discarded()) events.push({Event::control, std::move(j)});
        };
        (*ch)->set_handlers(std::move(ch_h));
        control = *ch;
      }
      if (std::string_view(label) == "input") input = *ch;
    }
    std::promise<Result<std::string>> offer;
    exec.post([&] { peer->create_offer([&](Result<std::string> r) { offer.set_value(std::move(r)); }); });
    auto sdp = offer.get_future().get();
    if (!sdp) return fail(sdp.error().chain());
    const std::string offer_fp = proof::sdp_fingerprint(*sdp).value_or("");
    std::string answer_fp;
    ws.send(Json{{"type", "offer"}, {"sdp", offer_av1 ? *sdp : rtc::test::without_payload_type(*sdp, 45)}});

    auto send_control = [&](const Json& j) { (void)control->send_text(json::dump(j)); };
    bool authenticated = false;
    clk::time_point deadline = clk::now() + kAdmission;
    clk::time_point held{}, next_ping{}, next_move{};
    int moves = 0;
    for (;;) {
      const auto now = clk::now();
      if (authenticated && now >= held && video_units.load() > 0) break;
      if (now >= deadline) {
        if (!authenticated) return fail("no auth_ok in 90 s");
        break;
      }
      if (authenticated && now >= next_ping) {
        // As the page does: a ping every 5 s, and a key-frame request every second until the picture starts
        // (the first key frame may be lost).
        if (video_units.load() == 0) {
          send_control(Json{{"t", "keyframe"}});
          next_ping = now + 1s;
        } else {
          send_control(Json{{"t", "ping"}, {"ts", 0}});
          next_ping = now + 5s;
        }
      }
      if (authenticated && now >= next_move) {
        // The user moves the pointer around a small circle, so the host reports the cursor as it does.
        const double a = 0.2 * moves++;
        (void)input->send_text(json::dump(Json{{"t", "mm"}, {"x", 0.5 + 0.1 * std::cos(a)}, {"y", 0.5 + 0.1 * std::sin(a)}}));
        next_move = now + 50ms;
      }
      auto e = events.next(std::min(deadline, authenticated ? std::min(next_ping, next_move) : deadline));
      if (!e) continue;
      if (e->kind == Event::ws_closed) return fail("the host closed the WebSocket");
      if (e->kind == Event::opened) {
        send_control(Json{{"t", "hello"}});
        continue;
      }
      const Json& m = e->value;
      if (e->kind == Event::signal) {
        const std::string type = m.value("type", "");
        if (type == "answer") {
          std::string answer = m.value("sdp", "");
          answer_fp = proof::sdp_fingerprint(answer).value_or("");
          exec.post([&peer, answer] { peer->set_remote_description(rtc::SdpType::answer, answer, [](Status) {}); });
        } else if (type == "candidate" && m.contains("candidate")) {
          if (auto c = rtc::Candidate::from_json(m["candidate"])) (void)peer->add_remote_candidate(*c);
        } else if (type == "bye") {
          return fail(cat("bye from the host: ", m.dump()));
        }
        continue;
      }
      const std::string t = m.value("t", "");
      if (t == "auth_challenge") {
        auto salt = base64::decode(m.value("salt", ""));
        auto nonce = base64::decode(m.value("nonce", ""));
        if (!salt || !nonce) return fail("challenge not readable");
        auto key = proof::password_key(password, *salt);
        auto p = proof::compute(key, *nonce, offer_fp, answer_fp);
        send_control(Json{{"t", "auth"}, {"proof", base64::encode(p)}, {"name", "Döngü"}});
      } else if (t == "auth_ok") {
        authenticated = true;
        // Held for `hold`, and on past it until the first picture: a busy machine may take longer than
        // the hold to encode and deliver it.
        held = clk::now() + hold;
        deadline = clk::now() + std::max<clk::duration>(hold, 60s);
        next_ping = clk::now() + 1s;
      } else if (t == "auth_fail") {
        return fail(cat("refused: ", m.dump()));
      }
    }
    s.video_units = video_units.load();
    if (mid_stream) {
      (*mid_stream)();
      s.ok = true;
      return s;
    }
    // "bye" on the control channel ends the session. The connection stays until the host has ended it:
    // closed at once, a busy machine may drop the bye with the association, and the session would then
    // end only by the host's disconnection timers.
    send_control(Json{{"t", "bye"}});
    const auto end = clk::now() + 60s;
    for (;;) {
      auto st = host.status();
      if (st && (*st)["session"].is_null()) break;
      if (!host.running()) return fail("zelk-host ended");
      if (clk::now() > end) return fail("the host did not end the session");
      std::this_thread::sleep_for(100ms);
    }
  }
  s.seconds = std::chrono::duration<double>(clk::now() - t0).count();
  // The session's threads stop by themselves once they see the end; give them a moment.
  std::this_thread::sleep_for(1s);
  Figures f = read_figures(host.serving_pid());
  s.rss_kb = f.rss_kb;
  s.threads = f.threads;
  s.open_files = f.open_files;
  s.log_lines = count_lines(host.log_file()) - lines_before;
  s.ok = s.video_units > 0;
  if (!s.ok) s.failure = "no picture received";
  return s;
}

}  // namespace

Sample run_session(HostProcess& host, int number, std::chrono::milliseconds hold, bool offer_av1) {
  return run_one(host, number, hold, offer_av1, nullptr);
}

Sample run_session_until(HostProcess& host, std::chrono::milliseconds hold, const std::function<void()>& mid_stream) {
  return run_one(host, 1, hold, false, &mid_stream);
}

}  // namespace zelk::cycles
