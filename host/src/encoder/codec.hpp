#pragma once
// The codec of a video stream; shared by the encoder choice and the encoder-transform layer.
#include <string_view>

namespace zelk::encoder {

enum class VideoCodec { H264 = 0, Av1 = 1 };

// The word that log and error texts use for a codec.
constexpr std::string_view codec_word(VideoCodec c) { return c == VideoCodec::Av1 ? "Av1" : "H264"; }

}  // namespace zelk::encoder
