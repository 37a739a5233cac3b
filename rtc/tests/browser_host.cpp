// The host role for the browser test: answers the page's offer through JSON lines on stdin/stdout and
// streams numbered test frames and a tone. Usage: rtc_browser_host h264|av1 <udp bind address:port>
#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <future>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "support/encoders.hpp"
#include "support/loopback.hpp"
#include "zelk/json.hpp"
#include "zelk/rtc/peer.hpp"

using namespace zelk;
using namespace zelk::rtc;
using namespace std::chrono_literals;

namespace {

PeerConfig bound(const std::string& address) {
  PeerConfig c;
  c.udp_bind = address;
  return c;
}
std::mutex out_mu;
void emit(const Json& j) {
  std::lock_guard lock(out_mu);
  std::cout << json::dump(j) << std::endl;
}
void log_line(const std::string& s) { emit({{"type", "log"}, {"msg", s}}); }

int thread_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

long rss_kb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  VideoCodec codec = std::string(argv[1]) == "av1" ? VideoCodec::av1 : VideoCodec::h264;
  test::SerialExecutor exec;
  std::atomic<bool> connected{false}, quit{false}, refused{false};
  std::atomic<int> key_requests{0};
  std::shared_ptr<Peer> peer;
  std::vector<std::shared_ptr<DataChannel>> channels;

  PeerHandlers h;
  h.on_local_candidate = [](Candidate c) { emit({{"type", "candidate"}, {"candidate", c.to_json()}}); };
  h.on_state = [&](PeerState s) {
    log_line("state " + std::string(to_string(s)));
    if (s == PeerState::connected) connected = true;
    // As a session would on a refused channel: the peer goes, with the stack's threads.
    if (s == PeerState::failed && refused)
      peer->close([] { emit({{"type", "closed"}}); });
  };
  h.on_channel_refused = [&](const Error& e) {
    refused = true;
    emit({{"type", "refused"}, {"error", e.chain()}});
  };
  h.on_keyframe_request = [&] { key_requests++; };
  h.on_error = [](const Error& e) { log_line("error " + e.chain()); };
  h.on_data_channel = [&](std::shared_ptr<DataChannel> ch) {
    channels.push_back(ch);
    std::weak_ptr<DataChannel> weak = ch;
    std::string label = ch->label();
    ChannelHandlers ch_h;
    ch_h.on_open = [weak, label] {
      emit({{"type", "open"}, {"label", label}});
      if (auto c = weak.lock()) (void)c->send_text("hello from host on " + label);
    };
    ch_h.on_text = [weak, label](std::string text) {
      emit({{"type", "message"}, {"label", label}, {"text", text}});
      if (auto c = weak.lock()) (void)c->send_text("echo:" + text);
    };
    ch->set_handlers(std::move(ch_h));
  };
  auto created = Peer::create(bound(argv[2]), std::move(h), exec.executor());
  if (!created) {
    log_line("create failed: " + created.error().chain());
    return 1;
  }
  peer = *created;
  if (!peer->add_video_track(codec, {"zelk-video", "zelk-screen"}) || !peer->add_audio_track({"zelk-audio", "zelk-screen"})) return 1;

  // The most threads the process had at any moment since the last "stats" line.
  std::atomic<int> peak_threads{0};
  std::thread sampler([&] {
    while (!quit) {
      peak_threads = std::max(peak_threads.load(), thread_count());
      std::this_thread::sleep_for(5ms);
    }
  });

  std::thread media([&] {
    while (!quit && !connected) std::this_thread::sleep_for(5ms);
    auto enc = codec == VideoCodec::av1 ? test::VideoEncoder::av1(640, 360, 30, 800)
                                        : test::VideoEncoder::h264(640, 360, 30, 800);
    test::OpusEncoder opus;
    auto t0 = std::chrono::steady_clock::now();
    std::uint32_t frame = 0, packet = 0;
    int answered = 0;
    while (!quit) {
      auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (ms >= frame * 1000.0 / 30) {
        bool force = frame == 0 || key_requests != answered;
        answered = key_requests;
        auto f = enc->encode(frame, force);
        if (!f.data.empty()) (void)peer->write_video(f.data, 33ms, f.keyframe);
        ++frame;
      }
      while (packet * 20.0 <= ms) {
        (void)peer->write_audio(opus.encode_20ms());
        ++packet;
      }
      std::this_thread::sleep_for(2ms);
    }
    log_line("sent frames " + std::to_string(frame) + ", key-frame requests " + std::to_string(key_requests.load()));
  });

  std::string line;
  while (std::getline(std::cin, line)) {
    auto j = json::parse_strict(line);
    if (!j || !j->is_object()) continue;
    std::string type = j->value("type", "");
    if (type == "offer") {
      std::string sdp = j->value("sdp", "");
      exec.post([&, sdp] {
        peer->set_remote_description(SdpType::offer, sdp, [&](Status st) {
          if (!st) return log_line("offer refused: " + st.error().chain());
          peer->create_answer([](Result<std::string> answer) {
            if (!answer) return log_line("no answer: " + answer.error().chain());
            emit({{"type", "answer"}, {"sdp", *answer}});
          });
        });
      });
    } else if (type == "candidate") {
      if (auto c = Candidate::from_json((*j)["candidate"])) (void)peer->add_remote_candidate(*c);
    } else if (type == "stats") {
      emit({{"type", "stats"}, {"threads", thread_count()}, {"peak_threads", peak_threads.exchange(0)}, {"rss_kb", rss_kb()}});
    } else if (type == "quit") {
      break;
    }
  }
  quit = true;
  media.join();
  sampler.join();
  std::promise<void> closed;
  peer->close([&] { closed.set_value(); });
  closed.get_future().wait();
  emit({{"type", "bye"}});
  return 0;
}
