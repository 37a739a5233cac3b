#include "encoder/openh264.hpp"

namespace zelk::encoder {

OpenH264Open open_openh264(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
  return OpenH264Unavailable{Error("OpenH264 yükleyicisi bu sürümde yok")};
}

}  // namespace zelk::encoder
