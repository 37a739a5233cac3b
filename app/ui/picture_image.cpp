#include "ui/picture_image.hpp"

#include <libyuv/convert_argb.h>

namespace zelk::app {

void pictureToImage(const rtc::Picture& p, QImage& into) {
  if (p.width <= 0 || p.height <= 0) {
    into = QImage();
    return;
  }
  if (into.width() != p.width || into.height() != p.height || into.format() != QImage::Format_RGB32)
    into = QImage(p.width, p.height, QImage::Format_RGB32);
  const int cw = (p.width + 1) / 2;
  // libyuv's "ARGB" is B, G, R, A in memory: QImage's RGB32 on a little-endian machine.
  libyuv::I420ToARGB(p.y.data(), p.width, p.u.data(), cw, p.v.data(), cw, into.bits(), int(into.bytesPerLine()),
                     p.width, p.height);
}

}  // namespace zelk::app
