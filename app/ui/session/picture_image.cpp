#include "ui/session/picture_image.hpp"

#include <libyuv/convert_argb.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <cmath>

#include "core/video.hpp"

namespace zelk::app {

QSize PictureImage::within(QSize size, std::uint64_t maxPixels) {
  const std::uint64_t pixels = std::uint64_t(std::max(size.width(), 0)) * std::uint64_t(std::max(size.height(), 0));
  if (pixels <= maxPixels) return size;
  const double f = std::sqrt(double(maxPixels) / double(pixels));
  // Rounded down, so the product stays within; never below a pixel a side.
  return QSize(std::max(1, int(std::floor(size.width() * f))), std::max(1, int(std::floor(size.height() * f))));
}

const QImage& PictureImage::convert(const rtc::Picture& p, QSize size, qreal dpr) {
  if (p.width <= 0 || p.height <= 0) {
    image_ = QImage();
    return image_;
  }
  if (size.isEmpty()) size = QSize(p.width, p.height);
  requested_ = size;
  size = within(size, VideoDecodeThread::kMaxImagePixels);
  const int w = size.width(), h = size.height();
  if (image_.size() != size || image_.format() != QImage::Format_RGB32) image_ = QImage(size, QImage::Format_RGB32);
  const int cw = (p.width + 1) / 2;
  const std::uint8_t *y = p.y.data(), *u = p.u.data(), *v = p.v.data();
  int ys = p.width, uvs = cw;
  if (w != p.width || h != p.height) {
    const int sw = (w + 1) / 2, sh = (h + 1) / 2;
    scaled_.resize(size_t(w) * size_t(h) + 2 * size_t(sw) * size_t(sh));
    std::uint8_t* sy = scaled_.data();
    std::uint8_t* su = sy + size_t(w) * size_t(h);
    std::uint8_t* sv = su + size_t(sw) * size_t(sh);
    libyuv::I420Scale(p.y.data(), p.width, p.u.data(), cw, p.v.data(), cw, p.width, p.height, sy, w, su, sw, sv, sw,
                      w, h, libyuv::kFilterBilinear);
    y = sy;
    u = su;
    v = sv;
    ys = w;
    uvs = sw;
  }
  // libyuv's "ARGB" is B, G, R, A in memory: QImage's RGB32 on a little-endian machine.
  libyuv::I420ToARGB(y, ys, u, uvs, v, uvs, image_.bits(), int(image_.bytesPerLine()), w, h);
  image_.setDevicePixelRatio(dpr);
  return image_;
}

}  // namespace zelk::app
