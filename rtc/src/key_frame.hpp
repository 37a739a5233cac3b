#pragma once
// Whether FFmpeg marked a frame as a key frame, read where the libavutil the program is built with puts
// the mark. From libavutil 58.29 (FFmpeg 6.1) the decoders set `AV_FRAME_FLAG_KEY` in `flags`, and on the
// frames they decode into nothing else: `key_frame` is copied only onto the frame handed back, is
// deprecated, and is gone from libavutil 60. Before, `key_frame` is the only mark.
extern "C" {
#include <libavutil/frame.h>
}

namespace zelk::rtc {

inline bool is_key_frame(const AVFrame& frame) {
#ifdef AV_FRAME_FLAG_KEY
  return (frame.flags & AV_FRAME_FLAG_KEY) != 0;
#else
  return frame.key_frame != 0;
#endif
}

}  // namespace zelk::rtc
