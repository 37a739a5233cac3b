#include "zelk/rtc/decoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}
#include <dav1d/dav1d.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <span>

#include "zelk/cat.hpp"
#include "sequence_check.hpp"
#include "zelk/rtc/runtime.hpp"

namespace zelk::rtc {
namespace {

// Every sequence header of a unit is judged before the codec reads it.
Status check(const Result<std::vector<SequenceFormat>>& sequences, const PictureBudget& budget) {
  if (!sequences) return sequences.error();
  for (const SequenceFormat& f : *sequences) {
    if (auto st = judge(f, budget); !st) return st;
  }
  return ok();
}

void copy_plane(std::vector<std::uint8_t>& out, const std::uint8_t* src, std::ptrdiff_t stride, int w, int h) {
  out.resize(static_cast<std::size_t>(w) * h);
  for (int row = 0; row < h; ++row) std::memcpy(out.data() + static_cast<std::size_t>(row) * w, src + row * stride, w);
}

class FfmpegH264 final : public VideoDecoder {
 public:
  explicit FfmpegH264(PictureBudget budget) : budget_(budget) {}
  ~FfmpegH264() override {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
    if (parser_) gst_h264_nal_parser_free(parser_);
  }

  Status open() {
    parser_ = gst_h264_nal_parser_new();
    if (!parser_) return Error("out of memory for the H.264 parser");
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) return Error("FFmpeg has no H.264 decoder");
    ctx_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!ctx_ || !frame_ || !packet_) return Error("out of memory for the H.264 decoder");
    // One picture out for each unit in: no frame threads (they add a frame of delay each).
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx_->thread_type = FF_THREAD_SLICE;
    ctx_->thread_count = 2;
    // Behind the check of the parameter sets, in case FFmpeg reads a size the parser did not.
    ctx_->max_pixels = static_cast<std::int64_t>(DecoderLimits::kMaxPicturePixels);
    // And behind it for the format: FFmpeg asks for the picture format of each new sequence before it
    // allocates any picture, so a sequence the check missed ends here rather than after its pictures are held.
    ctx_->opaque = this;
    // Every picture buffer starts out marked, so a picture that misses macroblocks is told by the marks
    // left in it: with slice threads FFmpeg neither conceals nor flags what no slice covered. The check
    // needs the picture uncropped; it is cropped after.
    ctx_->apply_cropping = 0;
    ctx_->get_buffer2 = [](AVCodecContext* ctx, AVFrame* frame, int flags) {
      const int rc = avcodec_default_get_buffer2(ctx, frame, flags);
      if (rc == 0) static_cast<FfmpegH264*>(ctx->opaque)->mark(frame);
      return rc;
    };
    ctx_->get_format = [](AVCodecContext* ctx, const AVPixelFormat* formats) {
      for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f)
        if (*f == AV_PIX_FMT_YUV420P || *f == AV_PIX_FMT_YUVJ420P) return *f;
      static_cast<FfmpegH264*>(ctx->opaque)->format_refused_ = true;
      return AV_PIX_FMT_NONE;
    };
    if (avcodec_open2(ctx_, codec, nullptr) < 0) return Error("H.264 decoder did not open");
    return ok();
  }

  Result<std::optional<Picture>> decode(const EncodedUnit& unit) override {
    if (unit.data.empty()) return std::optional<Picture>{};
    if (auto st = check(h264_sequences(parser_, unit.data), budget_); !st) {
      stats_.frames_dropped++;
      return st.error();
    }
    if (auto st = h264_slices_inside(parser_, unit.data); !st) {
      stats_.frames_dropped++;
      return st.error();
    }
    if (av_new_packet(packet_, static_cast<int>(unit.data.size())) < 0) return Error("out of memory");
    std::memcpy(packet_->data, unit.data.data(), unit.data.size());
    if (unit.keyframe) packet_->flags |= AV_PKT_FLAG_KEY;
    int rc = avcodec_send_packet(ctx_, packet_);
    av_packet_unref(packet_);
    if (rc < 0 && rc != AVERROR(EAGAIN)) {
      stats_.frames_dropped++;
      if (format_refused_) return Error(std::string(kPictureNotShown), {"H.264 picture is not 4:2:0"});
      return Error(cat("H.264 unit not decodable (", rc, ")"));
    }
    // Behind the check of the parameter sets for the pictures held: FFmpeg raises its reordering depth
    // on its own (from a POC that goes back, when the VUI is silent) and never lowers it again, even for
    // a later sequence that declares none. What it may now hold, at the size it now decodes, must still
    // fit the bound; a unit that raised it has added one picture at most.
    if (auto st = judge(held(), budget_); !st) {
      stats_.frames_dropped++;
      return st.error();
    }
    std::optional<Picture> picture;
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      if (frame_->format != AV_PIX_FMT_YUV420P && frame_->format != AV_PIX_FMT_YUVJ420P) {
        av_frame_unref(frame_);
        stats_.frames_dropped++;
        // The sequence check refuses these formats first; FFmpeg reading one it did not see ends the same way.
        return Error(std::string(kPictureNotShown), {"H.264 picture is not 4:2:0"});
      }
      // A picture FFmpeg made of slices it could not decode, or without the references it needs, is
      // not what the sender coded: it is no picture of the stream.
      if (frame_->decode_error_flags != 0 || (frame_->flags & AV_FRAME_FLAG_CORRUPT)) {
        const int errors = frame_->decode_error_flags;
        av_frame_unref(frame_);
        stats_.frames_dropped++;
        return Error(cat("H.264 picture decoded with errors (", errors, ")"));
      }
      // A picture with macroblocks no slice covered shows what its buffer held there; those after it
      // until a key frame may refer to what it lacks. Only a key frame FFmpeg itself made (an IDR
      // picture it decoded, all of it intra) starts the chain again: the NAL types a unit carries say
      // nothing of what FFmpeg made of them, and a unit may end with an IDR slice FFmpeg refuses.
      const bool missing = !all_macroblocks(frame_);
      if (!missing && frame_->key_frame && frame_->pict_type == AV_PICTURE_TYPE_I) broken_ = false;
      if (missing || broken_) {
        broken_ = true;
        av_frame_unref(frame_);
        stats_.frames_dropped++;
        return Error(missing ? "H.264 picture misses macroblocks" : "H.264 picture refers to one that missed macroblocks");
      }
      if (av_frame_apply_cropping(frame_, AV_FRAME_CROP_UNALIGNED) < 0) {
        av_frame_unref(frame_);
        stats_.frames_dropped++;
        return Error("H.264 picture is cropped outside itself");
      }
      Picture p;
      p.width = frame_->width;
      p.height = frame_->height;
      p.rtp_timestamp = unit.rtp_timestamp;
      int cw = (p.width + 1) / 2, ch = (p.height + 1) / 2;
      copy_plane(p.y, frame_->data[0], frame_->linesize[0], p.width, p.height);
      copy_plane(p.u, frame_->data[1], frame_->linesize[1], cw, ch);
      copy_plane(p.v, frame_->data[2], frame_->linesize[2], cw, ch);
      stats_.frames_decoded++;
      if (frame_->key_frame) stats_.key_frames_decoded++;
      stats_.frame_width = p.width;
      stats_.frame_height = p.height;
      av_frame_unref(frame_);
      picture = std::move(p);
    }
    return picture;
  }

  std::string name() const override { return "FFmpeg (h264)"; }
  DecoderStats stats() const override { return stats_; }

  // Fills a new picture buffer's planes with the mark: row y of a plane holds the mark's bytes from
  // y % 256 on.
  void mark(AVFrame* f) {
    if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) return;
    const std::size_t need = static_cast<std::size_t>(f->width) + 256;
    if (mark_.size() < need) {
      std::mt19937 rng(std::random_device{}());
      while (mark_.size() < need) mark_.push_back(static_cast<std::uint8_t>(rng()));
    }
    for (int plane = 0; plane < 3; ++plane) {
      const int w = plane ? (f->width + 1) / 2 : f->width, h = plane ? (f->height + 1) / 2 : f->height;
      for (int y = 0; y < h; ++y)
        std::memcpy(f->data[plane] + static_cast<std::ptrdiff_t>(y) * f->linesize[plane], mark_.data() + (y & 255),
                    static_cast<std::size_t>(w));
    }
  }

  // Whether every macroblock of the (uncropped) picture was decoded: none of them still holds the mark
  // in its luma rows 7 and 8 or in its chroma rows 3 and 4, which only its own decoding writes (the
  // filtering of a neighbour reaches three luma rows or one chroma row into it at most, and only into one
  // that was decoded). Two rows of each plane, one of each field. The chroma is looked at too although
  // FFmpeg writes a macroblock's planes together: a picture whose colour was never decoded does not pass
  // by its brightness. A decoded row that equals the mark by chance is one in 2^64 at least.
  bool all_macroblocks(const AVFrame* f) const {
    if (mark_.size() < static_cast<std::size_t>(f->width) + 256) return false;
    const int across = f->width / 16, down = f->height / 16;
    const auto marked = [&](int plane, int y, int x, int n) {
      const std::uint8_t* row = f->data[plane] + static_cast<std::ptrdiff_t>(y) * f->linesize[plane];
      return std::memcmp(row + x, mark_.data() + (y & 255) + x, static_cast<std::size_t>(n)) == 0;
    };
    for (int my = 0; my < down; ++my)
      for (int mx = 0; mx < across; ++mx) {
        if (marked(0, my * 16 + 7, mx * 16, 16) || marked(0, my * 16 + 8, mx * 16, 16)) return false;
        for (int plane : {1, 2})
          if (marked(plane, my * 8 + 3, mx * 8, 8) || marked(plane, my * 8 + 4, mx * 8, 8)) return false;
      }
    return true;
  }

  // The pictures FFmpeg may hold at its present state: its references, those it holds back for
  // reordering, the one being decoded and the one handed out, in the only format it is let decode.
  SequenceFormat held() const {
    SequenceFormat f;
    f.width = static_cast<std::uint64_t>(std::max(ctx_->coded_width, 0));
    f.height = static_cast<std::uint64_t>(std::max(ctx_->coded_height, 0));
    f.pictures = static_cast<std::uint64_t>(std::max(ctx_->refs, 1)) +
                 static_cast<std::uint64_t>(std::max(ctx_->has_b_frames, 0)) + 2;
    add_h264_tables(f);
    return f;
  }

 private:
  const PictureBudget budget_;
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  GstH264NalParser* parser_ = nullptr;
  DecoderStats stats_;
  bool format_refused_ = false;
  std::vector<std::uint8_t> mark_;  // random bytes, as many as the widest picture's row and 256
  // No key frame of FFmpeg's whole since the start, or a picture missed macroblocks since the last one.
  bool broken_ = true;
};

class Dav1dAv1 final : public VideoDecoder {
 public:
  explicit Dav1dAv1(PictureBudget budget) : budget_(budget) {}
  ~Dav1dAv1() override {
    if (ctx_) dav1d_close(&ctx_);
    if (parser_) gst_av1_parser_free(parser_);
  }

  Status open() {
    parser_ = gst_av1_parser_new();
    if (!parser_) return Error("out of memory for the AV1 parser");
    Dav1dSettings s;
    dav1d_default_settings(&s);
    s.n_threads = 2;
    s.max_frame_delay = 1;  // a picture for every unit, no pipelining delay
    // Behind the check of the sequence header: a frame may not have more pixels than the references
    // allow in 8-bit 4:2:0 (which holds 4:0:0 pictures to that size too).
    s.frame_size_limit = static_cast<unsigned>(std::min<std::uint64_t>(
        DecoderLimits::kMaxPicturePixels, DecoderLimits::kMaxPictureMemory * 2 / 3 / kAv1Pictures));
    if (dav1d_open(&ctx_, &s) < 0) return Error("dav1d did not open");
    return ok();
  }

  Result<std::optional<Picture>> decode(const EncodedUnit& unit) override {
    if (unit.data.empty()) return std::optional<Picture>{};
    if (auto st = check(av1_sequences(parser_, unit.data), budget_); !st) {
      stats_.frames_dropped++;
      return st.error();
    }
    Dav1dData data{};
    std::uint8_t* buf = dav1d_data_create(&data, unit.data.size());
    if (!buf) return Error("out of memory");
    std::memcpy(buf, unit.data.data(), unit.data.size());
    std::optional<Picture> picture;
    while (data.sz > 0) {
      int rc = dav1d_send_data(ctx_, &data);
      if (rc < 0 && rc != DAV1D_ERR(EAGAIN)) {
        dav1d_data_unref(&data);
        stats_.frames_dropped++;
        return Error(cat("AV1 unit not decodable (", rc, ")"));
      }
      if (auto st = fetch(unit, picture); !st) {
        dav1d_data_unref(&data);
        return st.error();
      }
    }
    if (!picture) {
      if (auto st = fetch(unit, picture); !st) return st.error();
    }
    return picture;
  }

  std::string name() const override { return "libdav1d"; }
  DecoderStats stats() const override { return stats_; }

 private:
  // The pictures dav1d has ready; the last one shown goes to `out`.
  Status fetch(const EncodedUnit& unit, std::optional<Picture>& out) {
    Dav1dPicture pic{};
    while (dav1d_get_picture(ctx_, &pic) == 0) {
      if (pic.p.bpc != 8 || (pic.p.layout != DAV1D_PIXEL_LAYOUT_I420 && pic.p.layout != DAV1D_PIXEL_LAYOUT_I400)) {
        // The sequence check refuses these formats first; dav1d reading one it did not see ends the
        // session the same way, rather than a picture that stays frozen with no word.
        const int bpc = pic.p.bpc;
        const auto layout = pic.p.layout;
        dav1d_picture_unref(&pic);
        stats_.frames_dropped++;
        return Error(std::string(kPictureNotShown),
                     {cat("AV1 picture is ", bpc, "-bit in layout ", static_cast<int>(layout))});
      }
      Picture p;
      p.width = pic.p.w;
      p.height = pic.p.h;
      p.rtp_timestamp = unit.rtp_timestamp;
      int cw = (p.width + 1) / 2, ch = (p.height + 1) / 2;
      copy_plane(p.y, static_cast<const std::uint8_t*>(pic.data[0]), pic.stride[0], p.width, p.height);
      if (pic.p.layout == DAV1D_PIXEL_LAYOUT_I420) {
        copy_plane(p.u, static_cast<const std::uint8_t*>(pic.data[1]), pic.stride[1], cw, ch);
        copy_plane(p.v, static_cast<const std::uint8_t*>(pic.data[2]), pic.stride[1], cw, ch);
      } else {
        p.u.assign(static_cast<std::size_t>(cw) * ch, 128);
        p.v = p.u;
      }
      stats_.frames_decoded++;
      if (pic.frame_hdr && pic.frame_hdr->frame_type == DAV1D_FRAME_TYPE_KEY) stats_.key_frames_decoded++;
      stats_.frame_width = p.width;
      stats_.frame_height = p.height;
      out = std::move(p);
      dav1d_picture_unref(&pic);
    }
    return ok();
  }

  const PictureBudget budget_;
  Dav1dContext* ctx_ = nullptr;
  GstAV1Parser* parser_ = nullptr;
  DecoderStats stats_;
};

}  // namespace

Result<std::unique_ptr<VideoDecoder>> VideoDecoder::create(VideoCodec codec, PictureBudget budget) {
  // The parsers of the sequence headers are GStreamer's.
  if (auto st = initialize(); !st) return st.error();
  if (codec == VideoCodec::h264) {
    auto d = std::make_unique<FfmpegH264>(budget);
    if (auto st = d->open(); !st) return st.error();
    return std::unique_ptr<VideoDecoder>(std::move(d));
  }
  auto d = std::make_unique<Dav1dAv1>(budget);
  if (auto st = d->open(); !st) return st.error();
  return std::unique_ptr<VideoDecoder>(std::move(d));
}

void merge_decoder_stats(Json& reports, const std::string& decoder_name, const DecoderStats& stats) {
  if (!reports.is_array()) return;
  for (auto& r : reports) {
    if (!r.is_object() || r.value("type", "") != "inbound-rtp" || r.value("kind", "") != "video") continue;
    r["framesDecoded"] = stats.frames_decoded;
    r["keyFramesDecoded"] = stats.key_frames_decoded;
    r["framesDropped"] = stats.frames_dropped;
    r["frameWidth"] = stats.frame_width;
    r["frameHeight"] = stats.frame_height;
    r["decoderImplementation"] = decoder_name;
  }
}

}  // namespace zelk::rtc
