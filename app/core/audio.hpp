#pragma once
// The received sound: Opus packets decoded and played through PulseAudio on a thread of its own.
// Muting drops the packets, so turning the sound off needs no renegotiation.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace zelk::app {

class AudioPlayer {
 public:
  AudioPlayer();
  ~AudioPlayer();  // stops and joins

  void setEnabled(bool on) { enabled_ = on; }
  bool enabled() const { return enabled_; }
  void push(std::vector<std::uint8_t> opus_packet);
  void stop();

 private:
  void run();

  std::atomic<bool> enabled_{true};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zelk::app
