// x264 as the software H.264 transform: zero-latency tuning (no B frames, no look-ahead), the bit
// rate held by a one-second VBV at the target rate, a key frame every fps·4 frames, baseline
// profile, parameter sets before every IDR.
#include <cstdint>
extern "C" {
#include <x264.h>
}

#include "platform/linux/mf_video/transforms.hpp"
#include "zelk/cat.hpp"

namespace zelk::mf_video {
namespace {

class X264 final : public MfEncoder::Impl {
 public:
  X264(x264_t* enc, std::uint32_t w, std::uint32_t h) : enc_(enc) {
    width = w;
    height = h;
  }
  ~X264() override { x264_encoder_close(enc_); }

  Status encode(std::span<const std::uint8_t> nv12, std::vector<std::uint8_t>& out) override {
    x264_picture_t in, pic_out;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    // x264 only reads the input planes.
    in.img.plane[0] = const_cast<std::uint8_t*>(nv12.data());
    in.img.i_stride[0] = static_cast<int>(width);
    in.img.plane[1] = const_cast<std::uint8_t*>(nv12.data()) + std::size_t{width} * height;
    in.img.i_stride[1] = static_cast<int>(width);
    in.i_pts = pts_++;
    in.i_type = force_idr_ ? X264_TYPE_IDR : X264_TYPE_AUTO;
    force_idr_ = false;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int size = x264_encoder_encode(enc_, &nals, &count, &in, &pic_out);
    if (size < 0) return Error("x264_encoder_encode başarısız");
    if (size > 0) {
      // The payloads of one call are contiguous, start codes included.
      out.insert(out.end(), nals[0].p_payload, nals[0].p_payload + size);
      key_frame = pic_out.b_keyframe != 0;
    }
    return ok();
  }

  void force_key_frame() override { force_idr_ = true; }

 private:
  x264_t* enc_;
  std::int64_t pts_ = 0;
  bool force_idr_ = false;
};

}  // namespace

Result<std::unique_ptr<MfEncoder::Impl>> open_x264(const StreamParams& p) {
  x264_param_t param;
  if (x264_param_default_preset(&param, p.x264_preset, "zerolatency") < 0) return Error("x264 ön ayarı yok");
  param.i_log_level = X264_LOG_NONE;
  param.i_width = static_cast<int>(p.width);
  param.i_height = static_cast<int>(p.height);
  param.i_csp = X264_CSP_NV12;
  param.i_fps_num = p.fps;
  param.i_fps_den = 1;
  param.i_timebase_num = 1;
  param.i_timebase_den = p.fps;
  param.b_vfr_input = 0;
  param.i_keyint_max = static_cast<int>(p.fps * 4);
  param.i_bframe = 0;
  param.rc.i_lookahead = 0;
  param.rc.i_rc_method = X264_RC_ABR;
  param.rc.i_bitrate = static_cast<int>(p.bitrate_kbps);
  param.rc.i_vbv_max_bitrate = static_cast<int>(p.bitrate_kbps);
  param.rc.i_vbv_buffer_size = static_cast<int>(p.bitrate_kbps);
  param.b_repeat_headers = 1;
  param.b_annexb = 1;
  param.i_threads = 4;
  // BT.601 studio range, the matrix the I420 conversion uses.
  param.vui.i_colmatrix = 6;
  param.vui.b_fullrange = 0;
  if (x264_param_apply_profile(&param, "baseline") < 0) return Error("x264 baseline profili uygulanamadı");
  x264_t* enc = x264_encoder_open(&param);
  if (!enc) return Error(cat("x264_encoder_open başarısız (", p.width, "x", p.height, ")"));
  return std::unique_ptr<MfEncoder::Impl>(new X264(enc, p.width, p.height));
}

}  // namespace zelk::mf_video
