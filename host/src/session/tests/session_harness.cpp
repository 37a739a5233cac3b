#include "session_harness.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "zelk/auth_proof.hpp"
#include "zelk/base64.hpp"

namespace zelk::session::test {

int session_threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(in, name);
      if (name.rfind("zelk-", 0) == 0 && name != "zelk-rt") ++n;
    }
    closedir(d);
  }
  return n;
}

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    if (std::getline(in, name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

int open_descriptors() {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

Harness::Harness(double clock_scale) {
  static int counter = 0;
  dir = fs::temp_directory_path() / ("zelk-session-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  fs::remove_all(dir);
  setenv("COMPUTERNAME", "masa-1", 1);
  app = state::AppState::create(dir, state::Config::defaults(), false);
  log::set_sink_for_tests(
      [this](log::Level, std::string_view, std::string_view msg) {
        if (std::getenv("ZELK_TEST_ECHO_LOG")) std::fprintf(stderr, "LOG %.*s\n", int(msg.size()), msg.data());
        std::lock_guard lock(mu_);
        log_.emplace_back(msg);
      },
      *log::parse_filter("debug"));

  env = std::make_shared<SessionEnv>();
  env->blocking = &runtime.blocking_pool();
  env->clock.scale = clock_scale;
  env->download_folder = dir / "downloads";
  env->list_monitors = [] { return std::vector<capture::MonitorInfo>{{0, "screen", 0, 0, 1280, 720, true}}; };
  env->av1_available = [] { return false; };
  env->list_adapters = [] { return std::vector<wol::WakeAdapter>{{"AA:BB:CC:DD:EE:FF", "198.51.100.1", "198.51.100.255"}}; };
  env->send_magic_packet = [](const std::string& mac, const std::optional<std::string>&) { return mac == "AA:BB:CC:DD:EE:FF"; };
  env->request_sas = [] { return false; };
  env->ask_local_user = [this](const std::string&, const std::string&) {
    std::lock_guard lock(media.mu);
    ++media.prompts;
    return media.approve;
  };
  env->cursor_position = [this] {
    std::lock_guard lock(media.mu);
    return media.cursor;
  };
  env->start_input = [this](capture::MonitorInfo) -> Result<input::InputSender> {
    auto [tx, rx] = sync::make_channel<input::InputCommand>();
    media.input_thread_running->store(true);
    // Joined when the harness goes, like the real one at the session's end: it writes into `media`.
    std::lock_guard lock(media.mu);
    media.input_threads.emplace_back([this, rx = std::move(rx), running = media.input_thread_running]() mutable {
      while (auto cmd = rx.recv()) {
        std::lock_guard lock(media.mu);
        media.input.push_back(*cmd);
        if (std::holds_alternative<input::Stop>(*cmd)) break;
      }
      running->store(false);
    });
    return tx;
  };
  env->start_video = [this](std::shared_ptr<video::VideoControl> c, sync::Sender<video::EncodedFrame> f,
                            sync::Sender<video::VideoStreamInfo> i) {
    std::lock_guard lock(media.mu);
    if (media.fail_video) return false;
    media.video = std::move(c);
    i.try_send(video::VideoStreamInfo{{0, "screen", 0, 0, 1280, 720, true}, "test encoder", 1280, 720});
    media.frames = std::move(f);
    media.infos = std::move(i);
    return true;
  };
  env->start_audio = [this](SharedFlag stop, SharedFlag on, audio::AudioSender) {
    std::lock_guard lock(media.mu);
    media.audio_stop = std::move(stop);
    media.sound_on = std::move(on);
    return true;
  };
  env->start_panel = [this](panel::PanelTexts t, panel::DisconnectCallback, panel::PanelHandle h) {
    std::lock_guard lock(media.mu);
    media.panels.push_back(std::move(t));
    media.panel_handles.push_back(std::move(h));
    return true;
  };
  env->start_clipboard_watcher = [this](std::shared_ptr<const std::atomic<bool>> stop, sync::Sender<Json> out) {
    std::lock_guard lock(media.mu);
    media.clipboard_stop = std::move(stop);
    media.clipboard_out = std::move(out);
    return true;
  };
  env->peer_state_tap = [this](sync::Sender<rtc::PeerState> tx) {
    std::lock_guard lock(media.mu);
    media.states = std::move(tx);
  };
  env->set_clipboard_text = [this](std::string text) {
    std::lock_guard lock(media.mu);
    media.clipboard_set.push_back(std::move(text));
  };
}

namespace {

// What a harness waits for when it goes (a session's end, a peer's close) takes well under this even on a
// loaded machine. Past it the test has hung: that is said, and the process ends, since what is still
// running would use what the harness frees.
constexpr auto kEndLimit = 120s;

[[noreturn]] void hung(const char* what) {
  ADD_FAILURE() << "the session harness gave up after " << kEndLimit.count() << " s: " << what;
  std::fflush(stdout);
  std::fprintf(stderr, "session harness: %s did not end within %lld s\n", what,
               static_cast<long long>(kEndLimit.count()));
  std::_Exit(1);
}

}  // namespace

Harness::~Harness() {
  // A test that ends in the middle of a session: the session is ended as the host's own disconnect ends
  // it, and waited for, since its peer posts to this runtime until its close has completed.
  const auto give_up = std::chrono::steady_clock::now() + kEndLimit;
  for (;;) {
    {
      std::lock_guard lock(app->active_session_lock);
      if (!app->active_session) break;
      app->active_session->close.send(true);
    }
    if (std::chrono::steady_clock::now() > give_up) hung("the session");
    std::this_thread::sleep_for(10ms);
  }
  quit_ = true;
  if (viewer) {
    // The close completes through the viewer's executor, which must outlive it (the promise is this
    // frame's).
    std::promise<void> closed;
    viewer->close([&] { closed.set_value(); });
    if (closed.get_future().wait_for(kEndLimit) != std::future_status::ready) hung("the viewer's peer close");
  }
  if (pump_thread_.joinable()) pump_thread_.join();
  viewer.reset();
  channels.clear();
  runtime.shutdown();
  // The session's input sender is gone with the runtime at the latest.
  std::vector<std::thread> inputs;
  {
    std::lock_guard lock(media.mu);
    inputs.swap(media.input_threads);
  }
  for (auto& t : inputs) t.join();
  log::set_sink_for_tests(nullptr);
  fs::remove_all(dir);
}

std::future<Status> Harness::admit(std::string sid, bool connect_viewer) {
  auto [in_tx, in_rx] = rt::make_async_channel<Json>(runtime.executor());
  auto [out_tx, out_rx] = sync::make_channel<Json>();
  SessionRequest req;
  req.sid = std::move(sid);
  req.via = "direct";
  req.remote = boost::asio::ip::make_address("198.51.100.1");
  req.app = app;
  req.to_viewer = std::move(out_tx);
  req.from_viewer = std::move(in_rx);
  if (connect_viewer) {
    to_host = std::move(in_tx);
    from_host = std::move(out_rx);
    pump_thread_ = std::thread([this] { pump(); });
  } else {
    // A second viewer: keep its queues here so the test can read what it was told.
    static std::vector<std::pair<sync::Sender<Json>, sync::Receiver<Json>>> extra;
    extra.emplace_back(std::move(in_tx), std::move(out_rx));
  }
  return boost::asio::co_spawn(runtime.executor(), admit_viewer(std::move(req), env), boost::asio::use_future);
}

void Harness::pump() {
  while (!quit_) {
    auto msg = from_host->recv_for(50ms);
    if (!msg) {
      if (from_host->closed()) return;
      continue;
    }
    {
      std::lock_guard lock(mu_);
      signals_.push_back(*msg);
    }
    cv_.notify_all();
    const std::string* type = json::string_member(*msg, "type");
    if (!type || !viewer) continue;
    if (*type == "answer") {
      std::string sdp = (*msg)["sdp"];
      answer_fingerprint = proof::sdp_fingerprint(sdp).value_or("");
      viewer_exec.post([this, sdp] { viewer->set_remote_description(rtc::SdpType::answer, sdp, [](Status) {}); });
    } else if (*type == "candidate") {
      auto c = rtc::Candidate::from_json((*msg)["candidate"]);
      if (c) viewer_exec.post([this, c = *c] { (void)viewer->add_remote_candidate(c); });
    }
  }
}

bool Harness::connect() {
  rtc::PeerHandlers h;
  h.on_local_candidate = [this](rtc::Candidate c) {
    if (!c.candidate.empty()) to_host.try_send(Json{{"type", "candidate"}, {"candidate", c.to_json()}});
  };
  h.on_media = [this](rtc::EncodedUnit u) {
    std::lock_guard lock(mu_);
    media_seen.push_back(std::move(u));
  };
  auto p = rtc::Peer::create({}, std::move(h), viewer_exec.executor());
  if (!p) return false;
  viewer = *p;
  if (!viewer->add_receive_transceivers()) return false;
  for (const char* label : {"control", "input", "clipboard", "file"}) {
    auto ch = viewer->create_data_channel(label);
    if (!ch) return false;
    rtc::ChannelHandlers ch_h;
    std::string l = label;
    ch_h.on_open = [this, l] {
      std::lock_guard lock(mu_);
      open_[l] = true;
    };
    ch_h.on_text = [this, l](std::string text) {
      if (l != "control") return;
      auto j = json::parse_strict(text);
      if (!j) return;
      {
        std::lock_guard lock(mu_);
        control_.push_back(*j);
      }
      cv_.notify_all();
    };
    (*ch)->set_handlers(std::move(ch_h));
    channels[label] = *ch;
  }
  std::promise<Result<std::string>> offer;
  viewer_exec.post([&] { viewer->create_offer([&](Result<std::string> r) { offer.set_value(std::move(r)); }); });
  auto sdp = offer.get_future().get();
  if (!sdp) return false;
  offer_fingerprint = proof::sdp_fingerprint(*sdp).value_or("");
  to_host.try_send(Json{{"type", "offer"}, {"sdp", *sdp}});
  return true;
}

bool Harness::wait_channels_open() {
  return rtc::test::wait_for([this] {
    std::lock_guard lock(mu_);
    return open_.size() == 4;
  });
}

void Harness::send(const std::string& label, const Json& value) { send_raw(label, json::dump(value)); }

void Harness::send_raw(const std::string& label, std::string_view text) {
  (void)channels.at(label)->send_text(text);
}

void Harness::signal(const Json& value) { to_host.try_send(value); }
void Harness::close_signalling() { to_host.reset(); }

std::optional<Json> Harness::next_control(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, limit, [&] { return !control_.empty(); })) return std::nullopt;
  Json j = control_.front();
  control_.pop_front();
  return j;
}

std::optional<Json> Harness::next_control_of(const std::string& t, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto j = next_control(left);
    if (!j) return std::nullopt;
    if ((*j)["t"] == t) return j;
  }
}

std::vector<Json> Harness::signals_seen() {
  std::lock_guard lock(mu_);
  return signals_;
}

std::optional<Json> Harness::authenticate(const std::string& password, const std::string& name) {
  send("control", Json{{"t", "hello"}});
  auto challenge = next_control_of("auth_challenge");
  if (!challenge) return std::nullopt;
  auto salt = base64::decode((*challenge)["salt"].get<std::string>());
  auto nonce = base64::decode((*challenge)["nonce"].get<std::string>());
  auto key = proof::password_key(password, salt ? *salt : crypto::Bytes{});
  auto p = proof::compute(key, *nonce, offer_fingerprint, answer_fingerprint);
  send("control", Json{{"t", "auth"}, {"proof", base64::encode(p)}, {"name", name}});
  for (;;) {
    auto reply = next_control();
    if (!reply) return std::nullopt;
    const auto t = (*reply)["t"];
    if (t == "auth_ok" || t == "auth_fail" || t == "waiting_approval") return reply;
  }
}

bool Harness::log_has(const std::string& line) {
  std::lock_guard lock(mu_);
  return std::find(log_.begin(), log_.end(), line) != log_.end();
}

std::vector<std::string> Harness::log_lines() {
  std::lock_guard lock(mu_);
  return log_;
}

}  // namespace zelk::session::test
