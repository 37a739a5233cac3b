#pragma once
// A decoded I420 picture as a QImage for painting. libyuv's converter, measured against swscale on this
// machine (0.53 against 0.70 ms for a 1080p frame), is the faster of the two; scaling the planes with
// libyuv before the conversion is much cheaper than a smooth scaled draw by the raster engine.
#include <vector>

#include <QImage>
#include <QSize>

#include "zelk/rtc/decoder.hpp"

namespace zelk::app {

class PictureImage {
 public:
  // The picture at `size` (device pixels; the picture's own size when empty), bilinear scaled,
  // BT.601 limited range as the host encodes. Reuses its buffers while the sizes stay. The image never
  // has more pixels than `VideoDecodeThread::kMaxImagePixels` (what the decoder's memory bound counts
  // for it): a larger size gives the largest image of its shape within it, for the painter to scale up.
  const QImage& convert(const rtc::Picture& picture, QSize size = {}, qreal devicePixelRatio = 1.0);
  const QImage& image() const { return image_; }
  // The size the last conversion was asked for.
  QSize requested() const { return requested_; }

  // `size`, shrunk in proportion until it has at most `maxPixels` pixels.
  static QSize within(QSize size, std::uint64_t maxPixels);

 private:
  QImage image_;
  QSize requested_;
  std::vector<std::uint8_t> scaled_;
};

}  // namespace zelk::app
