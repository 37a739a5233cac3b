#include "service/service.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <sys/socket.h>
#include <linux/sockios.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <span>
#include <thread>

#include <gtest/gtest.h>

#include "conn/listener.hpp"
#include "log/log.hpp"
#include "platform/service_host.hpp"
#include "service/agent_channel.hpp"
#include "service/held_listeners.hpp"
#include "state/config.hpp"
#include "zelk/cat.hpp"

namespace zelk::service {
namespace {

using platform::ServiceState;
using namespace std::chrono_literals;

// A service manager that answers queries from a script and counts starts.
struct ScriptedManager : platform::ServiceManager {
  std::deque<Result<ServiceState>> answers;
  Result<ServiceState> last = ServiceState::Stopped;
  Status start_result;
  int starts = 0;
  int queries = 0;
  Result<ServiceState> query(const std::string&) override {
    ++queries;
    if (!answers.empty()) {
      last = answers.front();
      answers.pop_front();
    }
    return last;
  }
  Status start(const std::string&) override {
    ++starts;
    return start_result;
  }
};

struct ServiceTest : ::testing::Test {
  std::shared_ptr<ScriptedManager> m = std::make_shared<ScriptedManager>();
  std::chrono::milliseconds slept{0};
  std::vector<std::string> lines;
  void SetUp() override {
    set_manager_for_tests(m);
    set_sleep_for_tests([this](std::chrono::milliseconds d) { slept += d; });
    log::set_sink_for_tests([this](log::Level, std::string_view, std::string_view msg) { lines.emplace_back(msg); });
  }
  void TearDown() override {
    log::set_sink_for_tests(nullptr);
    set_manager_for_tests(nullptr);
    set_sleep_for_tests(nullptr);
  }
};

TEST_F(ServiceTest, Queries) {
  const struct { Result<ServiceState> state; bool installed, running; } cases[] = {
      {ServiceState::NotInstalled, false, false}, {ServiceState::Stopped, true, false},
      {ServiceState::StartPending, true, true},   {ServiceState::Running, true, true},
      {ServiceState::StopPending, true, false},   {Error("no systemd"), false, false},
  };
  for (const auto& c : cases) {
    m->last = c.state;
    EXPECT_EQ(is_installed(), c.installed);
    EXPECT_EQ(is_running(), c.running);
  }
}

TEST_F(ServiceTest, EnsureRunningStartsAndWaits) {
  m->answers = {ServiceState::Stopped, ServiceState::Stopped, ServiceState::Stopped, ServiceState::StartPending};
  EXPECT_TRUE(ensure_running());
  EXPECT_EQ(m->starts, 1);
  EXPECT_EQ(slept, 500ms);  // read at once, after 250 ms and after 500 ms
  EXPECT_EQ(lines, std::vector<std::string>{"durmuş hizmet yeniden başlatıldı"});
}

TEST_F(ServiceTest, EnsureRunningGivesUpAfterTenSeconds) {
  m->last = ServiceState::Stopped;
  EXPECT_FALSE(ensure_running());
  EXPECT_EQ(slept, 10s);
  EXPECT_TRUE(lines.empty());
}

TEST_F(ServiceTest, EnsureRunningReportsAFailedStart) {
  m->last = ServiceState::Stopped;
  m->start_result = Error("Access denied");
  EXPECT_FALSE(ensure_running());
  EXPECT_EQ(lines, std::vector<std::string>{"hizmet başlatılamadı: Access denied"});
  m->last = ServiceState::Running;
  EXPECT_TRUE(ensure_running());
  EXPECT_EQ(m->starts, 1);  // running already: no start
}

// A status that cannot be read does not stop the start: it is asked for all the same.
TEST_F(ServiceTest, EnsureRunningStartsWhenTheStatusCannotBeRead) {
  m->answers = {Error("Failed to connect to bus"), ServiceState::StartPending};
  EXPECT_TRUE(ensure_running());
  EXPECT_EQ(m->starts, 1);
  EXPECT_EQ(slept, 0ms);
  EXPECT_EQ(lines, std::vector<std::string>{"durmuş hizmet yeniden başlatıldı"});

  lines.clear();
  m->answers = {Error("Failed to connect to bus")};
  m->start_result = Error("Access denied");
  EXPECT_FALSE(ensure_running());
  EXPECT_EQ(m->starts, 2);
  EXPECT_EQ(lines, std::vector<std::string>{"hizmet başlatılamadı: Access denied"});
}

TEST(InstalledCopy, ComparesTheFolder) {
  setenv("ProgramW6432", "/opt/", 1);
  EXPECT_TRUE(is_installed_copy("/opt/zelk Remote/zelk-host"));
  EXPECT_TRUE(is_installed_copy("/OPT/Zelk Remote/zelk-host"));
  EXPECT_FALSE(is_installed_copy("/opt/zelk Remote/bin/zelk-host"));
  EXPECT_FALSE(is_installed_copy("/usr/bin/zelk-host"));
  unsetenv("ProgramW6432");
}

}  // namespace
}  // namespace zelk::service

namespace zelk::service {
namespace {

// The bytes sent on `fd` and not yet read at the other end.
int unread(int fd) {
  int n = -1;
  (void)::ioctl(fd, SIOCOUTQ, &n);
  return n;
}

// Each port the agent asks for is given to the service's change and answered with its outcome; a
// request that timed out and is served only once the next is waiting too has its answer told from the
// next one's.
TEST(AgentChannelTest, RequestsAreAnsweredAndALateAnswerIsNotTheNextOnes) {
  auto channel = AgentChannel::create();
  ASSERT_TRUE(channel);
  std::vector<std::uint16_t> seen;
  // The first request is refused, every later one taken.
  auto change = [&seen](std::uint16_t port) -> Status {
    seen.push_back(port);
    if (seen.size() == 1) return Error("in use");
    return {};
  };

  // Nobody answers within the limit.
  EXPECT_FALSE(request_direct_port(channel->agent_end.fd(), 31001, 100ms));
  const int one_waiting = unread(channel->agent_end.fd());
  ASSERT_GT(one_waiting, 0);
  Status answer = Error("none");
  std::thread agent([&] { answer = request_direct_port(channel->agent_end.fd(), 31002, 60s); });
  // Both requests wait before the service reads either.
  for (auto until = std::chrono::steady_clock::now() + 60s;
       unread(channel->agent_end.fd()) <= one_waiting && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  serve_agent(channel->service_end.fd(), change);
  agent.join();
  EXPECT_TRUE(answer) << answer.error().chain();
  EXPECT_EQ(seen, (std::vector<std::uint16_t>{31001, 31002}));
  // Nothing more is waiting: serving again neither waits nor changes anything.
  serve_agent(channel->service_end.fd(), change);
  EXPECT_EQ(seen.size(), 2u);

  // What is no request for a port is refused without reaching the change, and answered all the same:
  // one too long for the service's room too, whose first 128 bytes alone would read as a request.
  const std::string long_number(115, '9');
  struct Bad {
    std::string message, reply;
  } bad_ones[] = {
      {"9;direct=", "9;refused"},      {"9;direct=0", "9;refused"},   {"9;direct=70000", "9;refused"},
      {"9;direct=12x", "9;refused"},   {"9;api=31003", "9;refused"},  {"9;", "9;refused"},
      {cat(long_number, ";direct=31003", std::string(200, '0')), cat(long_number, ";refused")},
  };
  for (const auto& bad : bad_ones) {
    SCOPED_TRACE(bad.message);
    ASSERT_EQ(::send(channel->agent_end.fd(), bad.message.data(), bad.message.size(), 0),
              static_cast<ssize_t>(bad.message.size()));
    serve_agent(channel->service_end.fd(), change);
    char reply[256];
    const ssize_t n = ::recv(channel->agent_end.fd(), reply, sizeof reply, MSG_DONTWAIT);
    EXPECT_EQ(std::string(reply, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), bad.reply);
  }
  EXPECT_EQ(seen.size(), 2u);
}

// The service's wait on its agent is woken by a request on the agent's channel, a last one sent just
// before the agent closed its end too; a channel whose agent end has gone with nothing left to read
// wakes it no more, so the wait is for the agent's own end.
TEST(AgentChannelTest, AClosedChannelWakesTheWaitOnlyForWhatItLeft) {
  for (const bool request_left : {true, false}) {
    SCOPED_TRACE(request_left ? "a request left" : "nothing left");
    auto channel = AgentChannel::create();
    ASSERT_TRUE(channel);
    // The agent woken for a request is ended by the test; the other ends by itself, which alone is to
    // end the wait.
    auto agent = platform::spawn_child({"/bin/sleep", request_left ? "600" : "0.5"}, {});
    ASSERT_TRUE(agent) << agent.error().chain();
    const std::string request = "1;direct=31007";
    if (request_left) {
      ASSERT_EQ(::send(channel->agent_end.fd(), request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    }
    channel->agent_end = Descriptor();
    const std::optional<int> code = (*agent)->wait(600s, channel->service_end.fd());
    if (request_left) {
      EXPECT_EQ(code, std::nullopt);
      std::vector<std::uint16_t> seen;
      serve_agent(channel->service_end.fd(), [&seen](std::uint16_t port) { return seen.push_back(port), Status{}; });
      EXPECT_EQ(seen, std::vector<std::uint16_t>{31007});
    } else {
      EXPECT_EQ(code, std::optional<int>(0));
    }
  }
}

// Sends `message` on `fd` with `passed` alongside.
ssize_t send_with_descriptor(int fd, const std::string& message, int passed) {
  iovec iov{const_cast<char*>(message.data()), message.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &passed, sizeof passed);
  return ::sendmsg(fd, &msg, 0);
}

// The service takes no descriptor on its channel: one sent along with a request is closed, never kept
// or served, and the request is answered as a plain one.
TEST(AgentChannelTest, ADescriptorSentOnTheChannelIsClosedNotKept) {
  auto channel = AgentChannel::create();
  ASSERT_TRUE(channel);
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK), 0);
  Descriptor read_end(pipe_ends[0]), write_end(pipe_ends[1]);
  auto listener = conn::listen_tcp(conn::kLoopback, 0);
  ASSERT_TRUE(listener);
  const std::uint16_t listener_port = conn::bound_port(listener->fd()).value_or(0);
  std::vector<std::uint16_t> seen;
  auto change = [&seen](std::uint16_t port) -> Status { return seen.push_back(port), Status{}; };

  ASSERT_GT(send_with_descriptor(channel->agent_end.fd(), "1;direct=31004", write_end.fd()), 0);
  ASSERT_GT(send_with_descriptor(channel->agent_end.fd(), "2;direct=31005", listener->fd()), 0);
  write_end = Descriptor();
  listener = conn::Listener();
  serve_agent(channel->service_end.fd(), change);
  EXPECT_EQ(seen, (std::vector<std::uint16_t>{31004, 31005}));
  // Nobody holds the pipe's writing end any more: its reader sees the end at once.
  char byte;
  EXPECT_EQ(::read(read_end.fd(), &byte, 1), 0);
  // Nor the listener: its port is free again.
  EXPECT_TRUE(conn::listen_tcp(conn::kLoopback, listener_port));
}

// An agent that never reads its answers costs the service nothing: it never waits to answer.
TEST(AgentChannelTest, AnAgentThatReadsNoAnswerNeverHoldsTheService) {
  auto channel = AgentChannel::create();
  ASSERT_TRUE(channel);
  std::size_t served = 0;
  auto change = [&served](std::uint16_t) -> Status { return ++served, Status{}; };
  // Far more answers than the channel's buffer holds; each call serves the few waiting.
  for (int i = 0; i < 2000; ++i) {
    const std::string message = cat(i, ";direct=31006");
    ASSERT_EQ(::send(channel->agent_end.fd(), message.data(), message.size(), 0), static_cast<ssize_t>(message.size()));
    serve_agent(channel->service_end.fd(), change);
  }
  EXPECT_EQ(served, 2000u);
}

// The machine-wide configuration of a test: ZELK_CONFIG_DIR names a folder of its own while it lives.
struct TestConfig {
  std::filesystem::path dir;
  TestConfig() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zelk-held-XXXXXX").string();
    dir = ::mkdtemp(pattern.data()) ? pattern : "";
    ::setenv("ZELK_CONFIG_DIR", dir.c_str(), 1);
  }
  ~TestConfig() {
    ::unsetenv("ZELK_CONFIG_DIR");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void set_ports(std::uint16_t api, std::uint16_t direct) {
    state::Config c = state::Config::defaults();
    c.api_port = api;
    c.direct_port = direct;
    ASSERT_TRUE(state::save_config(c, dir));
  }
};

std::uint16_t free_port() {
  auto l = conn::listen_tcp(conn::kAnyAddress, 0);
  return l ? conn::bound_port(l->fd()).value_or(0) : 0;
}

// The guard as the service uses it: the ports of each set it was given, and the ports of those that
// came with a listener.
struct RecordingGuard : platform::PortGuard {
  std::vector<std::vector<std::uint16_t>> sets, served;
  std::function<void()> on_guard;
  Result<void> open(std::span<const std::uint16_t> ports) override {
    sets.emplace_back(ports.begin(), ports.end());
    served.emplace_back();
    return {};
  }
  Result<void> guard(std::span<const std::uint16_t> ports, std::span<const platform::GuardedListener> listeners) override {
    sets.emplace_back(ports.begin(), ports.end());
    std::vector<std::uint16_t> with;
    for (const auto& l : listeners) with.push_back(l.port);
    served.push_back(with);
    if (on_guard) on_guard();
    return {};
  }
  Result<void> remove() override { return {}; }
  void restore_reserved() override {}
};

bool contains(const std::vector<std::uint16_t>& ports, std::uint16_t port) {
  return std::find(ports.begin(), ports.end(), port) != ports.end();
}

// A new direct-mode port the agent asks for is bound by the service and guarded while the old one is
// still held; a port someone else listens on is refused and changes nothing; changes back and forth
// take the service's own listeners back, never finding them "in use"; the next agent gets the new port
// and the old one is free again.
TEST(HeldListenersTest, ANewDirectPortIsBoundAndGuardedBeforeTheOldGoes) {
  TestConfig config;
  const std::uint16_t api = free_port(), direct = free_port(), next = free_port(), taken = free_port();
  ASSERT_TRUE(api && direct && next && taken);
  config.set_ports(api, direct);
  auto owned = std::make_unique<RecordingGuard>();
  RecordingGuard& guard = *owned;
  HeldListeners held(std::move(owned));
  // Both configured ports are held from the start, before any listener.
  ASSERT_EQ(guard.sets.size(), 1u);
  EXPECT_TRUE(contains(guard.sets[0], api) && contains(guard.sets[0], direct));
  held.refresh();
  (void)held.hand_to_agent();
  ASSERT_FALSE(conn::listen_tcp(conn::kAnyAddress, direct));

  std::vector<bool> old_held_while_guarded;
  guard.on_guard = [&] { old_held_while_guarded.push_back(!conn::listen_tcp(conn::kAnyAddress, direct)); };
  EXPECT_TRUE(held.change_direct_port(next));
  ASSERT_FALSE(guard.sets.empty());
  EXPECT_TRUE(contains(guard.sets.back(), next));
  EXPECT_FALSE(contains(guard.sets.back(), direct));
  // Guarded first, then given its listener: the old port held through both.
  EXPECT_EQ(old_held_while_guarded, std::vector<bool>(2, true));
  guard.on_guard = nullptr;

  auto other = conn::listen_tcp(conn::kAnyAddress, taken);
  ASSERT_TRUE(other);
  const std::vector<std::uint16_t> before = guard.sets.back();
  EXPECT_FALSE(held.change_direct_port(taken));
  EXPECT_FALSE(held.change_direct_port(1023));
  EXPECT_EQ(guard.sets.back(), before) << "a port refused is not left guarded";

  for (const std::uint16_t port : {direct, next, direct, next}) {
    SCOPED_TRACE(port);
    EXPECT_TRUE(held.change_direct_port(port));
    EXPECT_TRUE(contains(guard.sets.back(), port));
  }

  // The agent saved the last port; the next one starts with it.
  config.set_ports(api, next);
  held.agent_ended();
  held.refresh();
  const auto inherited = held.hand_to_agent();
  EXPECT_NE(std::find_if(inherited.begin(), inherited.end(),
                         [&](const auto& n) { return n.first == "direct" && conn::is_listener_on(n.second, conn::kAnyAddress, next); }),
            inherited.end());
  EXPECT_FALSE(conn::listen_tcp(conn::kAnyAddress, next));
  EXPECT_TRUE(conn::listen_tcp(conn::kAnyAddress, direct));
  // The API port was in every set the guard was given.
  for (const auto& set : guard.sets) EXPECT_TRUE(contains(set, api));
}

// A port whose UDP side another user's socket holds is in use for direct mode, whose sessions' media
// go there, even with its TCP side free, and the error names the user; root's own datagram sockets there
// (the running agent's media) are not in the way. The port is guarded before its UDP side is looked at
// (a user's bind in between would hold it), and no longer once refused.
TEST(HeldListenersTest, ADirectPortWhoseDatagramSideAUserHoldsIsInUse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a socket of another user)";
  TestConfig config;
  const std::uint16_t api = free_port(), direct = free_port(), users = free_port(), roots = free_port();
  ASSERT_TRUE(api && direct && users && roots);
  config.set_ports(api, direct);
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t user = ::fork();
  if (user == 0) {
    ::close(ready[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
    const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    at.sin6_port = htons(users);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) ::_exit(2);
    (void)!::write(ready[1], "b", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char b = 0;
  const bool bound = ::read(ready[0], &b, 1) == 1;
  ::close(ready[0]);
  Descriptor root_udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(roots);
  const bool root_bound = ::bind(root_udp.fd(), reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;

  auto owned = std::make_unique<RecordingGuard>();
  RecordingGuard& guard = *owned;
  HeldListeners held(std::move(owned));
  held.refresh();
  (void)held.hand_to_agent();
  if (bound) {
    const std::size_t sets = guard.sets.size();
    const auto refused = held.change_direct_port(users);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().chain().find(std::strerror(EADDRINUSE)), std::string::npos) << refused.error().chain();
    EXPECT_NE(refused.error().chain().find("65534 kullanıcısının"), std::string::npos) << refused.error().chain();
    ASSERT_GT(guard.sets.size(), sets + 1);
    EXPECT_TRUE(contains(guard.sets[sets], users)) << "guarded before the check";
    EXPECT_FALSE(contains(guard.sets.back(), users));
  }
  if (root_bound) {
    EXPECT_TRUE(held.change_direct_port(roots));
  }
  ::kill(user, SIGKILL);
  ::waitpid(user, nullptr, 0);
  ASSERT_TRUE(bound) << "the user's socket";
  ASSERT_TRUE(root_bound);
}

// With the guard, a configured port that someone else still listens on is held all the same: the
// service listens at a steered port (never at one a user could have or fill) and the guard steers the
// port there. Without a listener of its own a port stays in the set.
TEST(HeldListenersTest, APortInUseIsSteeredFromAPortNoUserCanHave) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (the steered ports are below 1024)";
  TestConfig config;
  const std::uint16_t api = free_port(), direct = free_port();
  ASSERT_TRUE(api && direct);
  config.set_ports(api, direct);
  auto someone = conn::listen_tcp(conn::kAnyAddress, direct);
  ASSERT_TRUE(someone);
  auto owned = std::make_unique<RecordingGuard>();
  RecordingGuard& guard = *owned;
  HeldListeners held(std::move(owned));
  held.adopt({});
  for (const auto& set : guard.sets) EXPECT_TRUE(contains(set, api) && contains(set, direct));
  held.refresh();
  EXPECT_TRUE(contains(guard.sets.back(), direct) && contains(guard.served.back(), direct));
  const auto inherited = held.hand_to_agent();
  const auto given = std::find_if(inherited.begin(), inherited.end(), [](const auto& n) { return n.first == "direct"; });
  ASSERT_NE(given, inherited.end());
  const auto own = conn::bound_port(given->second);
  ASSERT_TRUE(own);
  EXPECT_TRUE(conn::is_steered_port(*own)) << *own;

  // With every steered port taken too, the direct port has no listener here and is held all the same.
  held.agent_ended();
  config.set_ports(api, free_port());
  held.refresh();
  std::vector<conn::Listener> room;
  for (std::uint16_t p = conn::kSteeredFirst; p <= conn::kSteeredLast; ++p)
    if (auto l = conn::listen_tcp(conn::kAnyAddress, p)) room.push_back(std::move(*l));
  config.set_ports(api, direct);
  held.refresh();
  EXPECT_TRUE(contains(guard.sets.back(), direct));
  EXPECT_FALSE(contains(guard.served.back(), direct));
  EXPECT_TRUE(contains(guard.served.back(), api));
}

}  // namespace
}  // namespace zelk::service
