#pragma once
// A decoded I420 picture as a QImage for painting. libyuv's converter, measured against swscale on this
// machine (0.53 against 0.70 ms for a 1080p frame), is the faster of the two.
#include <QImage>

#include "zelk/rtc/decoder.hpp"

namespace zelk::app {

// Reuses `into`'s buffer when the size is unchanged. BT.601 limited range, as the host encodes.
void pictureToImage(const rtc::Picture& picture, QImage& into);

}  // namespace zelk::app
