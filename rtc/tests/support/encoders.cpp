#include "encoders.hpp"

#include <aom/aom_encoder.h>
#include <aom/aomcx.h>
#include <opus/opus.h>
#include <x264.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace zelk::rtc::test {
namespace {

void draw(std::uint8_t* y, int ys, std::uint8_t* u, int us, std::uint8_t* v, int vs, int w, int h, std::uint32_t n) {
  for (int row = 0; row < h; ++row)
    for (int col = 0; col < w; ++col) y[row * ys + col] = static_cast<std::uint8_t>(((col + row + n * 4) & 0xff) / 2 + 64);
  for (int b = 0; b < 16 && b * 16 + 16 <= w; ++b) {
    std::uint8_t value = (n >> b) & 1 ? 235 : 16;
    for (int row = 0; row < 16 && row < h; ++row) std::memset(y + row * ys + b * 16, value, 16);
  }
  for (int row = 0; row < h / 2; ++row) {
    std::memset(u + row * us, 128, w / 2);
    std::memset(v + row * vs, 128, w / 2);
  }
}

class X264 final : public VideoEncoder {
 public:
  X264(int w, int h, int fps, int kbps) : w_(w), h_(h) {
    x264_param_t p;
    x264_param_default_preset(&p, "ultrafast", "zerolatency");
    p.i_width = w;
    p.i_height = h;
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = fps;
    p.i_fps_den = 1;
    p.i_keyint_max = 600;
    p.b_repeat_headers = 1;
    p.b_annexb = 1;
    p.i_threads = 2;
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = kbps;
    x264_param_apply_profile(&p, "baseline");
    enc_ = x264_encoder_open(&p);
    if (!enc_) throw std::runtime_error("x264 did not open");
    x264_picture_alloc(&pic_, X264_CSP_I420, w, h);
  }
  ~X264() override {
    x264_picture_clean(&pic_);
    x264_encoder_close(enc_);
  }
  EncodedFrame encode(std::uint32_t n, bool key) override {
    auto& img = pic_.img;
    draw(img.plane[0], img.i_stride[0], img.plane[1], img.i_stride[1], img.plane[2], img.i_stride[2], w_, h_, n);
    pic_.i_pts = n;
    pic_.i_type = key ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    int size = x264_encoder_encode(enc_, &nals, &count, &pic_, &out);
    EncodedFrame f;
    if (size > 0) f.data.assign(nals[0].p_payload, nals[0].p_payload + size);
    f.keyframe = out.b_keyframe;
    return f;
  }

 private:
  int w_, h_;
  x264_t* enc_ = nullptr;
  x264_picture_t pic_{};
};

class Aom final : public VideoEncoder {
 public:
  Aom(int w, int h, int fps, int kbps) : w_(w), h_(h) {
    aom_codec_iface_t* iface = aom_codec_av1_cx();
    aom_codec_enc_cfg_t c;
    aom_codec_enc_config_default(iface, &c, AOM_USAGE_REALTIME);
    c.g_w = w;
    c.g_h = h;
    c.g_timebase = {1, fps};
    c.rc_target_bitrate = kbps;
    c.g_lag_in_frames = 0;
    c.g_threads = 4;
    c.kf_max_dist = 600;
    c.rc_end_usage = AOM_CBR;
    if (aom_codec_enc_init(&ctx_, iface, &c, 0) != AOM_CODEC_OK) throw std::runtime_error("libaom did not open");
    aom_codec_control(&ctx_, AOME_SET_CPUUSED, 10);
    aom_img_alloc(&img_, AOM_IMG_FMT_I420, w, h, 16);
  }
  ~Aom() override {
    aom_img_free(&img_);
    aom_codec_destroy(&ctx_);
  }
  EncodedFrame encode(std::uint32_t n, bool key) override {
    draw(img_.planes[0], img_.stride[0], img_.planes[1], img_.stride[1], img_.planes[2], img_.stride[2], w_, h_, n);
    aom_codec_encode(&ctx_, &img_, n, 1, key ? AOM_EFLAG_FORCE_KF : 0);
    EncodedFrame f;
    aom_codec_iter_t it = nullptr;
    while (const aom_codec_cx_pkt_t* pkt = aom_codec_get_cx_data(&ctx_, &it)) {
      if (pkt->kind != AOM_CODEC_CX_FRAME_PKT) continue;
      auto* b = static_cast<const std::uint8_t*>(pkt->data.frame.buf);
      f.data.insert(f.data.end(), b, b + pkt->data.frame.sz);
      if (pkt->data.frame.flags & AOM_FRAME_IS_KEY) f.keyframe = true;
    }
    return f;
  }

 private:
  int w_, h_;
  aom_codec_ctx_t ctx_{};
  aom_image_t img_{};
};

}  // namespace

std::unique_ptr<VideoEncoder> VideoEncoder::h264(int w, int h, int fps, int kbps) {
  return std::make_unique<X264>(w, h, fps, kbps);
}
std::unique_ptr<VideoEncoder> VideoEncoder::av1(int w, int h, int fps, int kbps) {
  return std::make_unique<Aom>(w, h, fps, kbps);
}

OpusEncoder::OpusEncoder() {
  int err = 0;
  enc_ = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  if (!enc_) throw std::runtime_error("opus did not open");
}
OpusEncoder::~OpusEncoder() { opus_encoder_destroy(static_cast<::OpusEncoder*>(enc_)); }

std::vector<std::uint8_t> OpusEncoder::encode_20ms() {
  std::int16_t pcm[960 * 2];
  for (int i = 0; i < 960; ++i) {
    auto s = static_cast<std::int16_t>(8000 * std::sin(phase_));
    phase_ += 2 * M_PI * 440 / 48000;
    pcm[2 * i] = pcm[2 * i + 1] = s;
  }
  std::vector<std::uint8_t> packet(1500);
  int n = opus_encode(static_cast<::OpusEncoder*>(enc_), pcm, 960, packet.data(), static_cast<int>(packet.size()));
  packet.resize(n > 0 ? n : 0);
  return packet;
}

std::uint32_t read_frame_number(const std::uint8_t* luma, int stride) {
  std::uint32_t n = 0;
  for (int b = 0; b < 16; ++b)
    if (luma[8 * stride + b * 16 + 8] > 128) n |= 1u << b;
  return n;
}

}  // namespace zelk::rtc::test
