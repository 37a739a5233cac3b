#pragma once
// The codec of a video stream and the picture layout an encoder takes: the words the encoder-transform
// layer speaks, which the encoder choice and the conversion use too.
#include <string_view>

namespace zelk::platform {


enum class VideoCodec { H264 = 0, Av1 = 1 };

// How the chroma of a picture is laid out: I420 keeps Cb and Cr in planes of their own (dw/2 bytes a
// row each), NV12 interleaves them as Cb, Cr pairs in one plane (dw bytes a row).
enum class ChromaLayout { I420, Nv12 };

// The word that log and error texts use for a codec.
constexpr std::string_view codec_word(VideoCodec c) { return c == VideoCodec::Av1 ? "Av1" : "H264"; }

}  // namespace zelk::platform
