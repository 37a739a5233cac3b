#include "core/audio.hpp"

#include <opus.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include "core/applog.hpp"
#include "zelk/thread.hpp"

namespace zelk::app {
namespace {
constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kMaxFrame = 5760;  // 120 ms at 48 kHz, the longest Opus frame
// A backlog longer than this (about 200 ms of 20 ms packets) is dropped: late sound is worse than none.
constexpr std::size_t kMaxQueued = 10;
}  // namespace

AudioPlayer::AudioPlayer() : thread_(start_thread("zelk-audio", [this] { run(); })) {}

AudioPlayer::~AudioPlayer() { stop(); }

void AudioPlayer::push(std::vector<std::uint8_t> packet) {
  if (!enabled_) return;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    if (queue_.size() >= kMaxQueued) queue_.clear();
    queue_.push_back(std::move(packet));
  }
  cv_.notify_one();
}

void AudioPlayer::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void AudioPlayer::run() {
  int err = 0;
  OpusDecoder* decoder = opus_decoder_create(kRate, kChannels, &err);
  if (!decoder) return;
  pa_simple* pa = nullptr;
  bool pa_failed = false;
  std::vector<opus_int16> pcm(kMaxFrame * kChannels);
  for (;;) {
    std::vector<std::uint8_t> packet;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) break;
      packet = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!enabled_) continue;
    const int frames = opus_decode(decoder, packet.data(), static_cast<opus_int32>(packet.size()), pcm.data(),
                                   kMaxFrame, 0);
    if (frames <= 0) continue;
    // The sound server is opened with the first packet, so a session without sound never touches it.
    if (!pa && !pa_failed) {
      pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, kChannels};
      pa_buffer_attr attr{};
      attr.maxlength = static_cast<std::uint32_t>(-1);
      attr.tlength = kRate * kChannels * 2 / 10;  // 100 ms
      attr.prebuf = static_cast<std::uint32_t>(-1);
      attr.minreq = static_cast<std::uint32_t>(-1);
      attr.fragsize = static_cast<std::uint32_t>(-1);
      pa = pa_simple_new(nullptr, "Zelk Remote", PA_STREAM_PLAYBACK, nullptr, "uzak ses", &spec, nullptr, &attr, &err);
      if (!pa) {
        pa_failed = true;
        AppLog::i(QStringLiteral("ses açılamadı: ") + QString::fromUtf8(pa_strerror(err)));
      }
    }
    if (pa && pa_simple_write(pa, pcm.data(), static_cast<std::size_t>(frames) * kChannels * 2, &err) < 0) {
      AppLog::i(QStringLiteral("ses yazılamadı: ") + QString::fromUtf8(pa_strerror(err)));
      pa_simple_free(pa);
      pa = nullptr;
      pa_failed = true;
    }
  }
  if (pa) pa_simple_free(pa);
  opus_decoder_destroy(decoder);
}

}  // namespace zelk::app
