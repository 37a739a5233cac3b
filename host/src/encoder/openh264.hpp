#pragma once
// The OpenH264 route of the H.264 encoder choice. The library is fetched, checked and loaded at run
// time by the OpenH264 loader; until a loader is linked in, the route reports why it cannot be used.
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "zelk/error.hpp"

namespace zelk::encoder {

class OpenH264Backend {
 public:
  virtual ~OpenH264Backend() = default;
  // Encodes one I420 frame (strides width, width/2, width/2) and appends every NAL unit, start codes
  // included; a skipped frame appends nothing.
  virtual Status encode(std::span<const std::uint8_t> y, std::span<const std::uint8_t> u,
                        std::span<const std::uint8_t> v, std::uint32_t width, std::uint32_t height,
                        std::vector<std::uint8_t>& out) = 0;
  virtual void force_intra_frame() = 0;
};

// Why the route failed: the library is not available (its reason joins the "H.264 kodlayıcısı yok"
// list), or the encoder instance could not be made (returned as it is).
struct OpenH264Unavailable {
  Error reason;
};
struct OpenH264Failed {
  Error error;
};
using OpenH264Open = std::variant<std::unique_ptr<OpenH264Backend>, OpenH264Unavailable, OpenH264Failed>;

// Loads the library and creates an encoder instance for the given stream.
OpenH264Open open_openh264(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                           std::uint32_t bitrate_kbps);

}  // namespace zelk::encoder
