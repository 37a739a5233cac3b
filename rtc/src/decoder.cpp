#include "zelk/rtc/decoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}
#include <dav1d/dav1d.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <span>

#include "zelk/cat.hpp"
#include "key_frame.hpp"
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

// Whether a unit's slices are all IDR slices, of which there is one at least: a picture begun in such a
// unit is an IDR picture whatever FFmpeg made of the rest. Slices of another type beside them (a P
// picture ending with an IDR slice, an I picture after a recovery point) make it no IDR unit.
bool idr_slices_only(std::span<const std::uint8_t> unit) {
  bool idr = false;
  for (std::size_t i = 0; i + 3 < unit.size(); ++i) {
    if (unit[i] != 0 || unit[i + 1] != 0 || unit[i + 2] != 1) continue;
    const int type = unit[i + 3] & 0x1f;
    if (type >= 1 && type <= 4) return false;
    idr = idr || type == 5;
  }
  return idr;
}

void copy_plane(std::vector<std::uint8_t>& out, const std::uint8_t* src, std::ptrdiff_t stride, int w, int h) {
  out.resize(static_cast<std::size_t>(w) * h);
  for (int row = 0; row < h; ++row) std::memcpy(out.data() + static_cast<std::size_t>(row) * w, src + row * stride, w);
}

class FfmpegH264 final : public VideoDecoder {
 public:
  explicit FfmpegH264(PictureBudget budget) : budget_(budget) {}
  ~FfmpegH264() override {
    for (Begun& b : begun_) b.release();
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
    // needs the picture uncropped; it is cropped after. A new buffer is a new picture begun: those begun
    // before it are complete (with slice threads FFmpeg ends a picture within the unit that holds it, or
    // its second field), so they are judged then, in decoding order.
    ctx_->apply_cropping = 0;
    ctx_->get_buffer2 = [](AVCodecContext* ctx, AVFrame* frame, int flags) {
      auto* self = static_cast<FfmpegH264*>(ctx->opaque);
      self->judge_begun();
      const int rc = avcodec_default_get_buffer2(ctx, frame, flags);
      if (rc == 0) self->begin(frame);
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
    // A sequence parameter set is judged as it comes, and the verdict kept under its id until another set
    // takes it; it is held against the pictures that refer to it (through their PPS), so one that no
    // picture uses ends nothing. A set refused never reaches FFmpeg, which may read what the parser could
    // not and would otherwise hold a sequence never judged fit for a PPS the check cannot follow.
    std::span<const std::uint8_t> data = unit.data;
    std::vector<std::uint8_t> admitted;
    std::size_t kept = 0;  // the unit before this is in `admitted`
    for (const H264SequenceSet& set : h264_sequences(parser_, unit.data)) {
      const Status verdict = set.format ? judge(*set.format, budget_) : Status(set.format.error());
      if (set.id && *set.id < sets_.size()) sets_[*set.id] = verdict;
      if (verdict) continue;
      admitted.insert(admitted.end(), data.begin() + static_cast<std::ptrdiff_t>(kept),
                      data.begin() + static_cast<std::ptrdiff_t>(set.begin));
      kept = set.end;
    }
    if (kept > 0) {
      admitted.insert(admitted.end(), data.begin() + static_cast<std::ptrdiff_t>(kept), data.end());
      // Nothing left but the zeros around a start code: nothing for FFmpeg, which takes an empty packet
      // for the end of the stream.
      if (std::all_of(admitted.begin(), admitted.end(), [](std::uint8_t b) { return b == 0; }))
        return std::optional<Picture>{};
      data = admitted;
    }
    if (auto st = h264_slices_fit(parser_, data, sets_); !st) {
      dropped();
      return st.error();
    }
    idr_unit_ = idr_slices_only(data);
    if (av_new_packet(packet_, static_cast<int>(data.size())) < 0) return Error("out of memory");
    std::memcpy(packet_->data, data.data(), data.size());
    if (unit.keyframe) packet_->flags |= AV_PKT_FLAG_KEY;
    int rc = avcodec_send_packet(ctx_, packet_);
    av_packet_unref(packet_);
    if (rc < 0 && rc != AVERROR(EAGAIN)) {
      dropped();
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
        dropped();
        return Error(cat("H.264 picture decoded with errors (", errors, ")"));
      }
      // Every picture begun before this one is complete now; the verdict on this one was given in
      // decoding order, whatever order FFmpeg hands the pictures out in.
      judge_begun();
      const Verdict v = verdict_of(frame_->data[0]);
      if (v != Verdict::shown) {
        av_frame_unref(frame_);
        stats_.frames_dropped++;
        return Error(v == Verdict::missing ? "H.264 picture misses macroblocks"
                                           : "H.264 picture refers to one that missed macroblocks");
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
      if (is_key_frame(*frame_)) stats_.key_frames_decoded++;
      stats_.frame_width = p.width;
      stats_.frame_height = p.height;
      av_frame_unref(frame_);
      picture = std::move(p);
    }
    return picture;
  }

  std::string name() const override { return "FFmpeg (h264)"; }
  DecoderStats stats() const override { return stats_; }

  // A picture FFmpeg began: its planes as they were allocated, held by references of our own until it is
  // judged (FFmpeg may let a picture go before the next one begins), and FFmpeg's own frame, which it
  // marks as a key frame for each IDR slice it decodes into it.
  struct Begun {
    AVFrame* frame = nullptr;
    AVBufferRef* bufs[3] = {};
    std::uint8_t* data[3] = {};
    int linesize[3] = {};
    int width = 0, height = 0;
    bool idr_unit = false;

    void release() {
      for (AVBufferRef*& b : bufs) av_buffer_unref(&b);
    }
  };
  enum class Verdict { shown, missing, refers };

  // A unit not decoded, or not all of it, or a picture FFmpeg flagged: what follows may refer to it, so
  // nothing more is shown until an IDR picture FFmpeg makes whole. The pictures begun before are judged
  // first.
  void dropped() {
    stats_.frames_dropped++;
    judge_begun();
    chain_whole_ = false;
  }

  // A new picture buffer: marked, and kept to be judged once the picture is complete.
  void begin(AVFrame* f) {
    if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) return;
    mark(f);
    Begun b;
    b.frame = f;
    b.width = f->width;
    b.height = f->height;
    b.idr_unit = idr_unit_;
    for (int plane = 0; plane < 3; ++plane) {
      b.data[plane] = f->data[plane];
      b.linesize[plane] = f->linesize[plane];
      if (f->buf[plane]) b.bufs[plane] = av_buffer_ref(f->buf[plane]);
    }
    begun_.push_back(b);
  }

  // Judges the pictures begun so far, in the order they were begun. A picture is shown when every
  // macroblock of it was decoded and, when it is no IDR picture, the picture decoded before it was
  // shown too: what it may refer to lies back to the last IDR picture, so one that missed macroblocks
  // keeps every picture after it from the screen until an IDR picture FFmpeg made whole. IDR means both
  // that the unit held IDR slices only and that FFmpeg decoded IDR slices into this very picture (it
  // marks a recovery point's I picture a key frame too, but only when it hands it out).
  void judge_begun() {
    for (Begun& b : begun_) {
      const bool whole = all_macroblocks(b);
      const bool idr = b.idr_unit && is_key_frame(*b.frame) && b.frame->buf[0] && b.bufs[0] &&
                       b.frame->buf[0]->buffer == b.bufs[0]->buffer;
      const Verdict v = !whole ? Verdict::missing : (idr || chain_whole_) ? Verdict::shown : Verdict::refers;
      chain_whole_ = v == Verdict::shown;
      judged_.push_back({b.data[0], v});
      if (judged_.size() > kJudged) judged_.pop_front();
      b.release();
    }
    begun_.clear();
  }

  // The verdict on the picture whose luma starts at `data`; a picture no longer known is not shown.
  Verdict verdict_of(const std::uint8_t* data) const {
    for (auto it = judged_.rbegin(); it != judged_.rend(); ++it)
      if (it->data == data) return it->verdict;
    return Verdict::refers;
  }

  // Puts the mark where the check looks: luma rows 7 and 8 of each macroblock row, chroma rows 3 and 4
  // of each 8-row block row; row y holds the mark's bytes from y % 256 on. Only those rows are read, so
  // no other row needs the mark.
  void mark(AVFrame* f) {
    const std::size_t need = static_cast<std::size_t>(f->width) + 256;
    if (mark_.size() < need) {
      std::mt19937 rng(std::random_device{}());
      while (mark_.size() < need) mark_.push_back(static_cast<std::uint8_t>(rng()));
    }
    for (int plane = 0; plane < 3; ++plane) {
      const int w = plane ? (f->width + 1) / 2 : f->width, h = plane ? (f->height + 1) / 2 : f->height;
      const int block = plane ? 8 : 16, first = plane ? 3 : 7;
      for (int top = 0; top + block <= h; top += block)
        for (int y = top + first; y < top + first + 2; ++y)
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
  bool all_macroblocks(const Begun& b) const {
    if (mark_.size() < static_cast<std::size_t>(b.width) + 256) return false;
    const int across = b.width / 16, down = b.height / 16;
    const auto row = [&](int plane, int y) { return b.data[plane] + static_cast<std::ptrdiff_t>(y) * b.linesize[plane]; };
    for (int my = 0; my < down; ++my) {
      const std::uint8_t* rows[6] = {row(0, my * 16 + 7), row(0, my * 16 + 8), row(1, my * 8 + 3),
                                     row(1, my * 8 + 4),  row(2, my * 8 + 3), row(2, my * 8 + 4)};
      const std::uint8_t* marks[6] = {mark_.data() + ((my * 16 + 7) & 255), mark_.data() + ((my * 16 + 8) & 255),
                                      mark_.data() + ((my * 8 + 3) & 255),  mark_.data() + ((my * 8 + 4) & 255),
                                      mark_.data() + ((my * 8 + 3) & 255),  mark_.data() + ((my * 8 + 4) & 255)};
      for (int mx = 0; mx < across; ++mx) {
        if (equal16(rows[0] + mx * 16, marks[0] + mx * 16) || equal16(rows[1] + mx * 16, marks[1] + mx * 16)) return false;
        for (int r = 2; r < 6; ++r)
          if (equal8(rows[r] + mx * 8, marks[r] + mx * 8)) return false;
      }
    }
    return true;
  }

  static bool equal8(const std::uint8_t* a, const std::uint8_t* b) {
    std::uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    return x == y;
  }
  static bool equal16(const std::uint8_t* a, const std::uint8_t* b) { return equal8(a, b) && equal8(a + 8, b + 8); }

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
  H264SetVerdicts sets_;  // on the last sequence parameter set under each id
  DecoderStats stats_;
  bool format_refused_ = false;
  std::vector<std::uint8_t> mark_;  // random bytes, as many as the widest picture's row and 256
  bool idr_unit_ = false;          // the unit being decoded holds IDR slices only
  std::vector<Begun> begun_;       // begun since the last judgement, in decoding order
  // The verdicts on the pictures judged last, newest last: as many as FFmpeg can hold (36 pictures)
  // and more, so a picture it hands out is still among them.
  static constexpr std::size_t kJudged = 64;
  struct Judged {
    const std::uint8_t* data;
    Verdict verdict;
  };
  std::deque<Judged> judged_;
  // The last picture judged was shown: no picture has missed macroblocks since an IDR picture FFmpeg
  // made whole. False until the first one.
  bool chain_whole_ = false;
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
