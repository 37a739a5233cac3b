// Test builds only: libaom in real-time mode standing in for a hardware AV1 transform, so AV1
// negotiation and decoding can be tested on machines without one.
#include <aom/aom_encoder.h>
#include <aom/aomcx.h>

#include "platform/linux/mf_video/transforms.hpp"
#include "zelk/cat.hpp"

namespace zelk::mf_video {
namespace {

class AomAv1 final : public MfEncoder::Impl {
 public:
  ~AomAv1() override { aom_codec_destroy(&ctx_); }

  Status init(const StreamParams& p) {
    width = p.width;
    height = p.height;
    layout = platform::ChromaLayout::I420;  // libaom's own input, so frames are encoded where they lie
    aom_codec_enc_cfg_t cfg;
    if (aom_codec_enc_config_default(aom_codec_av1_cx(), &cfg, AOM_USAGE_REALTIME) != AOM_CODEC_OK)
      return Error("aom_codec_enc_config_default başarısız");
    cfg.g_w = p.width;
    cfg.g_h = p.height;
    cfg.g_timebase = {1, static_cast<int>(p.fps)};
    cfg.rc_target_bitrate = p.bitrate_kbps;
    cfg.rc_end_usage = AOM_CBR;
    cfg.g_lag_in_frames = 0;
    cfg.kf_max_dist = p.fps * 4;
    cfg.g_threads = 4;
    cfg.g_error_resilient = 0;
    if (aom_codec_enc_init(&ctx_, aom_codec_av1_cx(), &cfg, 0) != AOM_CODEC_OK)
      return Error(cat("aom_codec_enc_init: ", aom_codec_error(&ctx_)));
    inited_ = true;
    aom_codec_control(&ctx_, AOME_SET_CPUUSED, 10);
    aom_codec_control(&ctx_, AV1E_SET_ROW_MT, 1);
    return ok();
  }

  Status encode(std::span<const std::uint8_t> frame, std::vector<std::uint8_t>& out) override {
    // libaom only reads the picture it is given.
    aom_image_t img;
    if (!aom_img_wrap(&img, AOM_IMG_FMT_I420, width, height, 1, const_cast<std::uint8_t*>(frame.data())))
      return Error("aom_img_wrap başarısız");
    const aom_enc_frame_flags_t flags = force_kf_ ? AOM_EFLAG_FORCE_KF : 0;
    force_kf_ = false;
    if (aom_codec_encode(&ctx_, &img, pts_++, 1, flags) != AOM_CODEC_OK)
      return Error(cat("aom_codec_encode: ", aom_codec_error(&ctx_)));
    aom_codec_iter_t iter = nullptr;
    while (const aom_codec_cx_pkt_t* pkt = aom_codec_get_cx_data(&ctx_, &iter)) {
      if (pkt->kind != AOM_CODEC_CX_FRAME_PKT) continue;
      const auto* b = static_cast<const std::uint8_t*>(pkt->data.frame.buf);
      out.insert(out.end(), b, b + pkt->data.frame.sz);
      if (pkt->data.frame.flags & AOM_FRAME_IS_KEY) key_frame = true;
    }
    return ok();
  }

  void force_key_frame() override { force_kf_ = true; }

  bool inited_ = false;

 private:
  aom_codec_ctx_t ctx_{};
  aom_codec_pts_t pts_ = 0;
  bool force_kf_ = false;
};

}  // namespace

Result<std::unique_ptr<MfEncoder::Impl>> open_aom_av1(const StreamParams& p) {
  auto enc = std::make_unique<AomAv1>();
  if (auto st = enc->init(p); !st) return std::move(st).error();
  return std::unique_ptr<MfEncoder::Impl>(std::move(enc));
}

}  // namespace zelk::mf_video
