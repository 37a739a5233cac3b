#pragma once
// Test helper: decodes access units with libavcodec to prove a stream is valid.
extern "C" {
#include <libavcodec/avcodec.h>
}
#include <cstdint>
#include <optional>
#include <vector>

#include "../../../../rtc/src/key_frame.hpp"  // the viewer decoder's own reading of the mark

namespace zelk::testing {

struct DecodedPicture {
  int width = 0, height = 0;
  bool key = false;
  std::vector<std::uint8_t> y;  // packed luma
  std::vector<std::uint8_t> u, v;  // packed chroma, 4:2:0
};

class AvDecoder {
 public:
  explicit AvDecoder(AVCodecID id) {
    const AVCodec* codec = nullptr;
    if (id == AV_CODEC_ID_AV1) codec = avcodec_find_decoder_by_name("libdav1d");
    if (!codec) codec = avcodec_find_decoder(id);
    ctx_ = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (ctx_ && avcodec_open2(ctx_, codec, nullptr) < 0) {
      avcodec_free_context(&ctx_);
    }
    frame_ = av_frame_alloc();
    pkt_ = av_packet_alloc();
  }
  ~AvDecoder() {
    av_packet_free(&pkt_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  bool ready() const { return ctx_ != nullptr; }

  // Feeds one access unit; returns the picture it yields, if any (decoding errors: nothing).
  std::optional<DecodedPicture> decode(const std::vector<std::uint8_t>& au) {
    av_packet_unref(pkt_);
    if (av_new_packet(pkt_, static_cast<int>(au.size())) < 0) return std::nullopt;
    std::copy(au.begin(), au.end(), pkt_->data);
    if (avcodec_send_packet(ctx_, pkt_) < 0) return std::nullopt;
    if (avcodec_receive_frame(ctx_, frame_) < 0) return std::nullopt;
    DecodedPicture p;
    p.width = frame_->width;
    p.height = frame_->height;
    p.key = zelk::rtc::is_key_frame(*frame_);
    p.y.resize(static_cast<std::size_t>(p.width) * p.height);
    for (int r = 0; r < p.height; ++r)
      std::copy_n(frame_->data[0] + static_cast<std::ptrdiff_t>(r) * frame_->linesize[0], p.width,
                  p.y.begin() + static_cast<std::ptrdiff_t>(r) * p.width);
    const int cw = (p.width + 1) / 2, ch = (p.height + 1) / 2;
    p.u.resize(static_cast<std::size_t>(cw) * ch);
    p.v.resize(p.u.size());
    for (int r = 0; r < ch; ++r) {
      std::copy_n(frame_->data[1] + static_cast<std::ptrdiff_t>(r) * frame_->linesize[1], cw,
                  p.u.begin() + static_cast<std::ptrdiff_t>(r) * cw);
      std::copy_n(frame_->data[2] + static_cast<std::ptrdiff_t>(r) * frame_->linesize[2], cw,
                  p.v.begin() + static_cast<std::ptrdiff_t>(r) * cw);
    }
    av_frame_unref(frame_);
    return p;
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* pkt_ = nullptr;
};

// NAL unit types of an Annex B access unit, in order.
inline std::vector<int> nal_types(const std::vector<std::uint8_t>& b) {
  std::vector<int> types;
  for (std::size_t i = 0; i + 3 < b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      types.push_back(b[i + 3] & 0x1f);
      i += 2;
    }
  return types;
}

}  // namespace zelk::testing
