#pragma once
// Loopback capture of the default output device: what the computer plays, in the device's own sample
// format. Every call runs on the thread that opened the capture; nothing here is thread-safe.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "zelk/error.hpp"

namespace zelk::platform {

// The device's native stream layout; samples are interleaved, in the machine's byte order.
struct LoopbackFormat {
  bool is_float = false;
  std::uint32_t channels = 0;
  std::uint32_t rate = 0;
  std::uint32_t bits = 0;  // per sample
};

// One packet of captured frames; valid until release_packet. `data` is null when the device reports a
// gap instead of samples.
struct LoopbackPacket {
  const std::uint8_t* data = nullptr;
  std::size_t frames = 0;
  bool silent = false;
};

class LoopbackCapture {
 public:
  virtual ~LoopbackCapture() = default;  // releases the device without stopping it first

  virtual const LoopbackFormat& format() const = 0;
  virtual Status start() = 0;
  // Frames in the next waiting packet, 0 when none waits. An error means the device or the sound
  // server went away.
  virtual Result<std::size_t> next_packet_size() = 0;
  virtual Result<LoopbackPacket> get_packet() = 0;
  virtual Status release_packet(std::size_t frames) = 0;
  virtual void stop() = 0;
};

// Which step of opening failed; the caller names the step, the error holds the system's reason.
enum class LoopbackOpenStep {
  DeviceList,     // no connection to the sound system
  DefaultOutput,  // no default output device
  Client,         // no capture client for it
  Loopback,       // the loopback stream could not be set up
  Other,          // anything else: the system's error alone
};

struct LoopbackOpenError {
  LoopbackOpenStep step = LoopbackOpenStep::Other;
  Error cause;
};

struct LoopbackOpenResult {
  std::unique_ptr<LoopbackCapture> capture;  // null on failure
  LoopbackOpenError error;
};

// Opens the loopback of the output device that is the default now, in that device's native format.
// The capture is set up but not started.
LoopbackOpenResult open_default_loopback();

}  // namespace zelk::platform
