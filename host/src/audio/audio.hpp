#pragma once
// The session's sound thread: records what the default output device plays, turns it into 48 kHz
// stereo, encodes 20 ms Opus packets and offers them to the session's bounded sound queue.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/audio.hpp"
#include "sync/channel.hpp"
#include "zelk/error.hpp"

namespace zelk::audio {

class Encoder;

// The bytes of one Opus packet: 20 ms of 48 kHz stereo (960 samples per channel).
struct AudioPacket {
  std::vector<std::uint8_t> bytes;
};

using AudioSender = sync::Sender<AudioPacket>;
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// What the thread uses of the outside world. Tests replace the device and shorten the long sleeps.
struct AudioEnv {
  std::function<platform::LoopbackOpenResult()> open_loopback;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The real device and the real clock.
AudioEnv system_audio_env();

// Body of the thread "zelk-audio". `stop` ends it (read only); `audio_enabled` is the session's sound
// switch: while it is false no device is held and nothing is sent. Returns when `stop` is raised or the
// queue's receiving side is gone, or at once when no Opus encoder can be made.
void run_audio_thread(SharedFlag stop, SharedFlag audio_enabled, AudioSender sender);
void run_audio_thread(SharedFlag stop, SharedFlag audio_enabled, AudioSender sender, const AudioEnv& env);

// One capture run on the output device that is the default at its start. Ends without error when
// `stop` is raised, `audio_enabled` is lowered or the queue is closed.
Status run_capture(Encoder& encoder, const std::atomic<bool>& stop, const std::atomic<bool>& audio_enabled,
                   AudioSender& sender, const AudioEnv& env);

}  // namespace zelk::audio
