#include "encoder/openh264.hpp"

#include "openh264_cisco/openh264_cisco.hpp"

namespace zelk::encoder {
namespace {

class CiscoBackend final : public OpenH264Backend {
 public:
  explicit CiscoBackend(openh264_cisco::Encoder e) : e_(std::move(e)) {}
  Status encode(std::span<const std::uint8_t> y, std::span<const std::uint8_t> u, std::span<const std::uint8_t> v,
                std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t>& out) override {
    return e_.encode({y, u, v, w, w / 2, w / 2, w, h}, out);
  }
  void force_intra_frame() override { e_.request_key_frame(); }

 private:
  openh264_cisco::Encoder e_;
};

}  // namespace

OpenH264Open open_openh264(std::uint32_t, std::uint32_t, std::uint32_t fps, std::uint32_t kbps) {
  auto lib = openh264_cisco::load_library();
  if (!lib) return OpenH264Unavailable{std::move(lib).error()};
  auto enc = openh264_cisco::Encoder::create(std::move(*lib), fps, kbps);
  if (!enc) return OpenH264Failed{std::move(enc).error()};
  return std::make_unique<CiscoBackend>(std::move(*enc));
}

}  // namespace zelk::encoder
