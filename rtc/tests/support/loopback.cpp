#include "loopback.hpp"

#include "zelk/testing/wait.hpp"

#include <future>

namespace zelk::rtc::test {

SerialExecutor::SerialExecutor() {
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return quit_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  });
}

SerialExecutor::~SerialExecutor() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

void SerialExecutor::post(std::function<void()> f) {
  {
    std::lock_guard lock(mu_);
    if (quit_) return;
    jobs_.push_back(std::move(f));
  }
  cv_.notify_one();
}

Executor SerialExecutor::executor() {
  return [this](std::function<void()> f) { post(std::move(f)); };
}

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  return zelk::testing::wait_until(pred, limit);
}

std::string without_payload_type(const std::string& sdp, int pt) {
  std::string out, line;
  std::string id = std::to_string(pt);
  for (std::size_t pos = 0; pos < sdp.size();) {
    std::size_t end = sdp.find("\r\n", pos);
    if (end == std::string::npos) end = sdp.size();
    line = sdp.substr(pos, end - pos);
    pos = end + 2;
    if (line.rfind("a=rtpmap:" + id + " ", 0) == 0 || line.rfind("a=fmtp:" + id + " ", 0) == 0 ||
        line.rfind("a=rtcp-fb:" + id + " ", 0) == 0)
      continue;
    if (line.rfind("m=", 0) == 0) {
      std::string needle = " " + id;
      for (std::size_t at = line.find(needle); at != std::string::npos; at = line.find(needle, at)) {
        std::size_t after = at + needle.size();
        if (after == line.size() || line[after] == ' ') {
          line.erase(at, needle.size());
        } else {
          at = after;
        }
      }
    }
    out += line + "\r\n";
  }
  return out;
}

std::string with_fingerprint(const std::string& sdp, const std::string& value) {
  std::string out;
  for (std::size_t pos = 0; pos < sdp.size();) {
    std::size_t end = sdp.find('\n', pos);
    end = end == std::string::npos ? sdp.size() : end + 1;
    std::string line = sdp.substr(pos, end - pos);
    pos = end;
    if (line.rfind("a=fingerprint:", 0) == 0) line = "a=fingerprint:" + value + "\r\n";
    out += line;
  }
  return out;
}

LoopbackPair::LoopbackPair(PairOptions options) : options_(std::move(options)) {}

LoopbackPair::~LoopbackPair() { close_both(); }

void LoopbackPair::close_both() {
  std::promise<void> a, b;
  auto fa = a.get_future(), fb = b.get_future();
  if (host) host->close([&a] { a.set_value(); });
  else a.set_value();
  if (viewer) viewer->close([&b] { b.set_value(); });
  else b.set_value();
  fa.wait();
  fb.wait();
  host.reset();
  viewer.reset();
}

void LoopbackPair::watch_channel(bool host_side, std::shared_ptr<DataChannel> ch) {
  std::string label = ch->label();
  ChannelHandlers h;
  h.on_open = [this, host_side, label] {
    std::lock_guard lock(seen.mu);
    (host_side ? seen.host_open : seen.viewer_open)[label]++;
  };
  h.on_text = [this, host_side, label](std::string text) {
    std::lock_guard lock(seen.mu);
    (host_side ? seen.host_events : seen.viewer_events).push_back("text " + label + " " + text);
    (host_side ? seen.host_text : seen.viewer_text).emplace_back(label, std::move(text));
  };
  h.on_close = [this, host_side, label] {
    std::lock_guard lock(seen.mu);
    (host_side ? seen.host_closed : seen.viewer_closed)[label]++;
    (host_side ? seen.host_events : seen.viewer_events).push_back("close " + label);
  };
  h.on_binary = [this, host_side, label](std::vector<std::uint8_t> data) {
    std::lock_guard lock(seen.mu);
    (host_side ? seen.host_binary : seen.viewer_binary).emplace_back(label, std::move(data));
  };
  h.on_error = [this](const Error& e) {
    std::lock_guard lock(seen.mu);
    seen.errors.push_back(e.message());
  };
  ch->set_handlers(std::move(h));
  std::lock_guard lock(seen.mu);
  (host_side ? seen.host_channels : seen.viewer_channels)[label] = std::move(ch);
}

Status LoopbackPair::start() {
  PeerConfig host_config;
  host_config.udp_bind = options_.host_bind;
  PeerHandlers hh;
  hh.on_local_candidate = [this](Candidate c) {
    {
      std::lock_guard lock(seen.mu);
      seen.host_candidates.push_back(c);
    }
    if (options_.edit_host_candidate && !c.candidate.empty()) {
      auto edited = options_.edit_host_candidate(c.candidate);
      if (!edited) return;
      c.candidate = *edited;
    }
    if (auto v = viewer) (void)v->add_remote_candidate(c);
  };
  hh.on_state = [this](PeerState s) {
    std::lock_guard lock(seen.mu);
    seen.host_states.push_back(s);
  };
  hh.on_data_channel = [this](std::shared_ptr<DataChannel> ch) { watch_channel(true, std::move(ch)); };
  hh.on_keyframe_request = [this] {
    std::lock_guard lock(seen.mu);
    seen.keyframe_requests++;
    seen.keyframe_request_times.push_back(std::chrono::steady_clock::now());
  };
  hh.on_error = [this](const Error& e) {
    std::lock_guard lock(seen.mu);
    seen.errors.push_back("host: " + e.chain());
  };
  hh.on_certificate_refused = [this](const Error& e) {
    std::lock_guard lock(seen.mu);
    seen.host_refused.push_back(e.chain());
  };
  hh.on_channel_refused = [this](const Error& e) {
    std::lock_guard lock(seen.mu);
    seen.host_channel_refused.push_back(e.chain());
  };
  auto h = Peer::create(host_config, std::move(hh), host_exec.executor());
  if (!h) return h.error();
  host = *h;
  if (options_.video)
    if (auto st = host->add_video_track(*options_.video, {"zelk-video", "zelk-screen"}); !st) return st;
  if (options_.audio)
    if (auto st = host->add_audio_track({"zelk-audio", "zelk-screen"}); !st) return st;

  PeerConfig viewer_config;
  viewer_config.udp_bind = "127.0.0.1:0";
  viewer_config.jitter_buffer = options_.jitter_buffer;
  PeerHandlers vh;
  vh.on_local_candidate = [this](Candidate c) {
    if (options_.edit_viewer_candidate && !c.candidate.empty()) {
      auto edited = options_.edit_viewer_candidate(c.candidate);
      if (!edited) return;
      c.candidate = *edited;
    }
    if (auto p = host) (void)p->add_remote_candidate(c);
  };
  vh.on_state = [this](PeerState s) {
    std::lock_guard lock(seen.mu);
    seen.viewer_states.push_back(s);
  };
  vh.on_media = [this](EncodedUnit u) {
    if (on_media) on_media(u);
    std::lock_guard lock(seen.mu);
    seen.viewer_media.push_back(std::move(u));
  };
  vh.on_error = [this](const Error& e) {
    std::lock_guard lock(seen.mu);
    seen.errors.push_back("viewer: " + e.message());
  };
  vh.on_certificate_refused = [this](const Error& e) {
    std::lock_guard lock(seen.mu);
    seen.viewer_refused.push_back(e.chain());
  };
  auto v = Peer::create(viewer_config, std::move(vh), viewer_exec.executor());
  if (!v) return v.error();
  viewer = *v;
  if (auto st = viewer->add_receive_transceivers(); !st) return st;
  for (const auto& label : options_.channels) {
    auto ch = viewer->create_data_channel(label);
    if (!ch) return ch.error();
    watch_channel(false, *ch);
  }
  // The relay: offer to the host, answer back, each step on its side's executor.
  viewer->create_offer([this](Result<std::string> offer) {
    if (!offer) {
      std::lock_guard lock(seen.mu);
      seen.errors.push_back("offer: " + offer.error().message());
      return;
    }
    std::string sdp_text = options_.edit_offer ? options_.edit_offer(*offer) : *offer;
    host_exec.post([this, sdp = std::move(sdp_text)] {
      host->set_remote_description(SdpType::offer, sdp, [this](Status st) {
        if (!st) {
          std::lock_guard lock(seen.mu);
          seen.errors.push_back("set offer: " + st.error().message());
          return;
        }
        host->create_answer([this](Result<std::string> answer) {
          if (!answer) {
            std::lock_guard lock(seen.mu);
            seen.errors.push_back("answer: " + answer.error().message());
            return;
          }
          std::string sdp_text = options_.edit_answer ? options_.edit_answer(*answer) : *answer;
          viewer_exec.post([this, sdp = std::move(sdp_text)] {
            viewer->set_remote_description(SdpType::answer, sdp, [this](Status st) {
              if (!st) {
                std::lock_guard lock(seen.mu);
                seen.errors.push_back("set answer: " + st.error().message());
              }
            });
          });
        });
      });
    });
  });
  return ok();
}

bool LoopbackPair::wait_connected(std::chrono::milliseconds limit) {
  return wait_for([&] { return host && viewer && host->state() == PeerState::connected &&
                               viewer->state() == PeerState::connected; }, limit);
}

bool LoopbackPair::wait_channels_open(std::chrono::milliseconds limit) {
  return wait_for([&] {
    std::lock_guard lock(seen.mu);
    return seen.host_open.size() == options_.channels.size() && seen.viewer_open.size() == options_.channels.size();
  }, limit);
}

}  // namespace zelk::rtc::test
