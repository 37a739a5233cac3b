#pragma once
// The codec vendor's own OpenH264 build, the host's last-choice H.264 encoder. The host does not contain
// it: the file is fetched into the codec folder on first use, accepted only when its SHA-256 is one of
// the vendor's release digests, and loaded at run time, never linked.
//
//   auto library = openh264_cisco::load_library();          // blocks while a fetch runs
//   if (!library) reason = library.error();                  // message and causes
//   auto encoder = openh264_cisco::Encoder::create(std::move(*library), fps, bitrate_kbps);
//   encoder->encode(picture, out_buffer);                    // appends one access unit (Annex B)
//
// Everything here runs on the calling thread (the video thread); an Encoder is used by one thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "zelk/error.hpp"

namespace zelk::openh264_cisco {

inline constexpr const char* kLogTarget = "zelk_host::openh264_cisco";

struct LibraryModule;

// A checked and loaded library with its entry points. Move-only; unloaded when dropped.
class Library {
 public:
  explicit Library(std::unique_ptr<LibraryModule> module);
  Library(Library&&) noexcept;
  Library& operator=(Library&&) noexcept;
  ~Library();

  const LibraryModule& module() const { return *module_; }

 private:
  std::unique_ptr<LibraryModule> module_;
};

// Finds the library in the codec folder, fetches it when it is missing, checks it and loads it. The
// error carries the reason (message and causes) that the encoder choice reports as
// "OpenH264 kullanılamıyor: {}". Every call loads anew; nothing is cached in memory.
Result<Library> load_library();

// One I420 picture: full-size luma, half-width and half-height chroma. Each plane must hold `height`
// rows (chroma: `height` / 2 rows) of its stride.
struct I420Picture {
  std::span<const std::uint8_t> y, u, v;
  std::size_t y_stride = 0, u_stride = 0, v_stride = 0;
  std::uint32_t width = 0, height = 0;
};

// The OpenH264 encoder instance: screen content, bit-rate control, four threads, one slice, frame
// skipping, medium complexity, an IDR every fps × 4 frames. The size is taken from the first picture;
// a picture of another size re-initialises the instance and forces an IDR.
class Encoder {
 public:
  static constexpr const char* kDisplayName = "Cisco OpenH264";

  // Creates the instance; initialisation waits for the first picture, whose size it needs.
  static Result<Encoder> create(Library library, std::uint32_t fps, std::uint32_t bitrate_kbps);

  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;
  // Uninitialize, destroy the instance, then unload the library.
  ~Encoder();

  // Encodes one picture and appends its NAL units to `out`, layer after layer and unit after unit in
  // bit-stream order, start codes included. Appends nothing when the library skips the frame. Fails
  // with the library's return code, or with the resolution message beyond 3840x2160 (2160x3840).
  Status encode(const I420Picture& picture, std::vector<std::uint8_t>& out);

  // The next picture becomes an IDR frame; failures are ignored.
  void request_key_frame();

 private:
  struct State;
  explicit Encoder(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace zelk::openh264_cisco
