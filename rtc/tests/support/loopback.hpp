#pragma once
// Two peers in one process, host role and viewer role, wired together by a signalling relay. Each side
// has its own serial executor thread, as the host's strand and the app's UI thread would be.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "zelk/rtc/peer.hpp"

namespace zelk::rtc::test {

class SerialExecutor {
 public:
  SerialExecutor();
  ~SerialExecutor();
  Executor executor();
  void post(std::function<void()> f);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool quit_ = false;
  std::thread thread_;
};

// Waits (polling) until `pred` holds; false on time-out.
// The limits only end a wait for something that never comes; sized for a machine with several busy
// processes per core.
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(60));

struct PairOptions {
  std::optional<VideoCodec> video = VideoCodec::h264;
  bool audio = true;
  std::optional<std::string> host_bind = "127.0.0.1:0";
  std::vector<std::string> channels{"control", "input", "clipboard", "file"};
  std::chrono::milliseconds jitter_buffer{20};
  // Changes the offer on its way to the host (to play a viewer that lacks a codec).
  std::function<std::string(std::string)> edit_offer = {};
  // Changes the answer on its way to the viewer.
  std::function<std::string(std::string)> edit_answer = {};
  // Change each side's candidate lines on their way to the other side; nothing leaves one out.
  std::function<std::optional<std::string>(const std::string&)> edit_host_candidate = {}, edit_viewer_candidate = {};
};

// The description with every "a=fingerprint:" line naming `value` instead ("sha-256 AB:…").
std::string with_fingerprint(const std::string& sdp, const std::string& value);

// The offer without one payload type (its m-line entry and its a=rtpmap/fmtp/rtcp-fb lines).
std::string without_payload_type(const std::string& sdp, int pt);

// Everything either side saw, guarded by one mutex.
struct Observed {
  std::mutex mu;
  std::vector<PeerState> host_states, viewer_states;
  std::vector<Candidate> host_candidates;
  std::map<std::string, std::shared_ptr<DataChannel>> host_channels, viewer_channels;
  std::map<std::string, int> host_open, viewer_open;
  std::map<std::string, int> host_closed, viewer_closed;
  // Everything each side's channels reported, in order: "text <label> <text>" and "close <label>".
  std::vector<std::string> host_events, viewer_events;
  std::vector<std::pair<std::string, std::string>> host_text, viewer_text;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> host_binary, viewer_binary;
  std::vector<EncodedUnit> viewer_media;
  int keyframe_requests = 0;
  std::vector<std::chrono::steady_clock::time_point> keyframe_request_times;  // as the host heard them
  std::vector<std::string> errors;
  std::vector<std::string> host_refused, viewer_refused;  // on_certificate_refused
  std::vector<std::string> host_channel_refused;          // on_channel_refused
};

class LoopbackPair {
 public:
  explicit LoopbackPair(PairOptions options = {});
  ~LoopbackPair();
  // Creates both peers and starts the offer; fails the test's expectations through the return value.
  Status start();
  bool wait_connected(std::chrono::milliseconds limit = std::chrono::seconds(60));
  bool wait_channels_open(std::chrono::milliseconds limit = std::chrono::seconds(60));
  void close_both();

  std::shared_ptr<Peer> host, viewer;
  Observed seen;
  SerialExecutor host_exec, viewer_exec;
  std::function<void(EncodedUnit)> on_media;  // set before start to see media on the viewer's executor

 private:
  void watch_channel(bool host_side, std::shared_ptr<DataChannel> ch);
  PairOptions options_;
};

}  // namespace zelk::rtc::test
