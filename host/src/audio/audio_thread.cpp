#include "audio/audio.hpp"

#include <thread>

#include "audio/convert.hpp"
#include "audio/opus_encoder.hpp"
#include "log/log.hpp"
#include "zelk/thread.hpp"

namespace zelk::audio {
namespace {

constexpr const char* kTarget = "zelk_host::audio";
constexpr auto kIdleCheck = std::chrono::milliseconds(200);
constexpr auto kBackOff = std::chrono::milliseconds(2000);
constexpr auto kPoll = std::chrono::milliseconds(10);  // against the device's 200 ms buffer
constexpr std::size_t kInitialSamples = 7680;          // 80 ms of stereo values

Error open_error(platform::LoopbackOpenError e) {
  switch (e.step) {
    case platform::LoopbackOpenStep::DeviceList: return std::move(e.cause).context("aygıt listesi");
    case platform::LoopbackOpenStep::DefaultOutput: return std::move(e.cause).context("varsayılan çıkış aygıtı yok");
    case platform::LoopbackOpenStep::Client: return std::move(e.cause).context("ses istemcisi");
    case platform::LoopbackOpenStep::Loopback: return std::move(e.cause).context("loopback başlatılamadı");
    case platform::LoopbackOpenStep::Other: break;
  }
  return std::move(e.cause);
}

}  // namespace

AudioEnv system_audio_env() {
  return {platform::open_default_loopback, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

Status run_capture(Encoder& encoder, const std::atomic<bool>& stop, const std::atomic<bool>& audio_enabled,
                   AudioSender& sender, const AudioEnv& env) {
  // Every run asks for the default device afresh, so it follows a change of the default output.
  auto opened = env.open_loopback();
  if (!opened.capture) return open_error(std::move(opened.error));
  platform::LoopbackCapture& device = *opened.capture;
  const platform::LoopbackFormat format = device.format();
  auto kind = check_format(format);
  if (!kind) return kind.error();
  if (auto started = device.start(); !started) return started.error();
  ZLOG_INFO(kTarget, "ses aktarımı başladı (", format.rate, " Hz, ", format.channels, " kanal)");

  std::vector<float> samples;
  samples.reserve(kInitialSamples);
  std::vector<std::uint8_t> output(kMaxPacketBytes);
  Resampler resampler(format.rate);

  while (!stop.load() && audio_enabled.load()) {
    env.sleep(kPoll);
    for (;;) {
      auto size = device.next_packet_size();
      if (!size) return Error(cat("aygıt değişti: ", size.error().chain()));
      if (*size == 0) break;
      auto packet = device.get_packet();
      if (!packet) return packet.error();
      append_packet(*packet, *kind, format.channels, resampler, samples);
      if (auto released = device.release_packet(packet->frames); !released) return released.error();
    }

    std::size_t used = 0;
    for (; samples.size() - used >= kFrameValues; used += kFrameValues) {
      auto length = encoder.encode(samples.data() + used, output);
      if (!length) {
        ZLOG_DEBUG(kTarget, "Opus: ", length.error().message());
        continue;
      }
      if (*length == 0) continue;
      AudioPacket packet{{output.begin(), output.begin() + static_cast<std::ptrdiff_t>(*length)}};
      // A full queue drops this packet: capture never waits for the network.
      if (sender.try_send(std::move(packet)) == sync::SendResult::Closed) {
        device.stop();
        return ok();
      }
    }
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(used));
  }
  device.stop();
  return ok();
}

void run_audio_thread(SharedFlag stop, SharedFlag audio_enabled, AudioSender sender) {
  AudioEnv env = system_audio_env();
  // A stop cuts the back-off after a failed capture short: the session's end waits for this thread.
  env.sleep = [stop](std::chrono::milliseconds d) { sleep_unless(*stop, d); };
  run_audio_thread(std::move(stop), std::move(audio_enabled), std::move(sender), env);
}

void run_audio_thread(SharedFlag stop, SharedFlag audio_enabled, AudioSender sender, const AudioEnv& env) {
  auto encoder = Encoder::create();
  if (!encoder) {
    ZLOG_WARN(kTarget, "Opus kodlayıcı açılamadı: ", encoder.error().chain());
    return;
  }
  while (!stop->load()) {
    // Nobody will ever read another packet: opening the device again would only spin.
    if (!sender.receiver_alive()) break;
    if (!audio_enabled->load()) {
      env.sleep(kIdleCheck);
      continue;
    }
    if (auto run = run_capture(*encoder, *stop, *audio_enabled, sender, env); !run) {
      ZLOG_DEBUG(kTarget, "ses yakalama: ", run.error().chain());
      env.sleep(kBackOff);
    }
  }
  ZLOG_INFO(kTarget, "ses iş parçacığı bitti");
}

}  // namespace zelk::audio
