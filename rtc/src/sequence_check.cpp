#include "sequence_check.hpp"

#include <algorithm>

#include "zelk/cat.hpp"
#include "zelk/rtc/decoder.hpp"

namespace zelk::rtc {
namespace {

std::uint64_t sample_bytes(int bits) { return bits > 8 ? 2 : 1; }

const char* name_of(ChromaFormat c) {
  switch (c) {
    case ChromaFormat::yuv400: return "4:0:0";
    case ChromaFormat::yuv420: return "4:2:0";
    case ChromaFormat::yuv422: return "4:2:2";
    case ChromaFormat::yuv444: return "4:4:4";
  }
  return "?";
}

// Frames the decoded picture buffer holds at a level (its MaxDpbMbs over the picture's macroblocks, at
// most 16), which is also how many a stream may hold back for reordering when its VUI does not say.
std::uint64_t level_dpb_frames(const GstH264SPS& sps) {
  struct Level {
    guint8 idc;
    std::uint64_t max_dpb_mbs;
  };
  // Level 1b is written as 9, or as 11 with constraint_set3_flag; the larger of the two counts for 11.
  static constexpr Level kLevels[] = {
      {9, 396},     {10, 396},    {11, 900},    {12, 2376},   {13, 2376},   {20, 2376},   {21, 4752},
      {22, 8100},   {30, 8100},   {31, 18000},  {32, 20480},  {40, 32768},  {41, 32768},  {42, 34816},
      {50, 110400}, {51, 184320}, {52, 184320}, {60, 696320}, {61, 696320}, {62, 696320},
  };
  constexpr std::uint64_t kMaxFrames = 16;
  const std::uint64_t mbs = std::max<std::uint64_t>(1, std::uint64_t(sps.width / 16) * std::uint64_t(sps.height / 16));
  for (const Level& l : kLevels)
    if (l.idc == sps.level_idc) return std::min(kMaxFrames, l.max_dpb_mbs / mbs);
  return kMaxFrames;  // a level no table knows: the most any level allows
}

// A header the check cannot read says nothing of the stream: the unit carrying it is dropped before the
// codec reads it, as one with a slice outside its picture is, and the stream goes on from its next key frame.
Error unreadable(std::string what) { return Error(std::move(what)); }

}  // namespace

std::uint64_t picture_bytes(const SequenceFormat& f) {
  const std::uint64_t half_w = (f.width + 1) / 2, half_h = (f.height + 1) / 2;
  std::uint64_t chroma = 0;  // samples of one chroma plane
  switch (f.chroma) {
    case ChromaFormat::yuv400: chroma = 0; break;
    case ChromaFormat::yuv420: chroma = half_w * half_h; break;
    case ChromaFormat::yuv422: chroma = half_w * f.height; break;
    case ChromaFormat::yuv444: chroma = f.width * f.height; break;
  }
  return f.width * f.height * sample_bytes(f.luma_bits) + 2 * chroma * sample_bytes(f.chroma_bits);
}

std::string to_string(const SequenceFormat& f) {
  if (f.luma_bits == f.chroma_bits || f.chroma == ChromaFormat::yuv400)
    return cat(name_of(f.chroma), " ", f.luma_bits, "-bit");
  return cat(name_of(f.chroma), " ", f.luma_bits, "/", f.chroma_bits, "-bit");
}

void add_h264_tables(SequenceFormat& f) {
  const std::uint64_t mbs = ((f.width + 15) / 16) * ((f.height + 15) / 16);
  f.side_bytes = 141 * mbs;
  f.shared_bytes = 80 * mbs;
}

void add_av1_tables(SequenceFormat& f) {
  const std::uint64_t pixels = f.width * f.height;
  f.side_bytes = pixels / 4;
  f.shared_bytes = pixels;
}

Status judge(const SequenceFormat& f, const PictureBudget& budget) {
  constexpr std::uint64_t kMaxPixels = DecoderLimits::kMaxPicturePixels;
  constexpr std::uint64_t kMax = DecoderLimits::kMaxPictureMemory;
  // A header may declare sizes whose products would overflow: each factor is bounded before it is multiplied.
  if (f.width > kMaxPixels || f.height > kMaxPixels || f.width * f.height > kMaxPixels)
    return Error(std::string(kPictureTooLarge), {cat(f.width, "x", f.height, " pixels")});
  const std::uint64_t one = picture_bytes(f);
  if (f.pictures > 0 && one > kMax / f.pictures)
    return Error(std::string(kPictureTooLarge), {cat(f.width, "x", f.height, " ", to_string(f), ", ", f.pictures,
                                                     " pictures: ", sequence_bytes(f) >> 20, " MiB")});
  const bool shown = f.luma_bits == 8 && (f.chroma == ChromaFormat::yuv400 ||
                                          (f.chroma == ChromaFormat::yuv420 && f.chroma_bits == 8));
  if (!shown) return Error(std::string(kPictureNotShown), {cat(to_string(f), " at ", f.width, "x", f.height)});
  // A format never shown is refused as such, whatever the caller would hold of its pictures. From here
  // every term is bounded: the pixels by the check above, the pictures by the bound itself, and the
  // budget's factors are the caller's constants.
  const std::uint64_t copy = f.width * f.height + 2 * ((f.width + 1) / 2) * ((f.height + 1) / 2);
  const std::uint64_t total = (one + f.side_bytes) * f.pictures + f.shared_bytes + budget.copies * copy +
                              budget.image_bytes_per_pixel * budget.image_pixels + budget.fixed_bytes;
  if (total > kMax)
    return Error(std::string(kPictureTooLarge),
                 {cat(f.width, "x", f.height, " ", to_string(f), ", ", f.pictures, " pictures: ", sequence_bytes(f) >> 20,
                      " MiB, ", total >> 20, " MiB with the codec's tables and what the viewer holds")});
  return ok();
}

namespace {

// Calls `fn` with each NAL unit of `unit` in order; the first error it returns ends the scan.
template <class Fn>
Status each_nal(GstH264NalParser* parser, std::span<const std::uint8_t> unit, Fn&& fn) {
  guint offset = 0;
  for (;;) {
    GstH264NalUnit nalu{};
    const GstH264ParserResult r = gst_h264_parser_identify_nalu(parser, unit.data(), offset, unit.size(), &nalu);
    if (r == GST_H264_PARSER_BROKEN_DATA && nalu.offset > offset) {
      // FFmpeg passes over a unit whose header it cannot read and decodes what follows, so the scan must
      // go on too, or one cut unit would hide the parameter sets behind it.
      offset = nalu.offset;
      continue;
    }
    if (r != GST_H264_PARSER_OK && r != GST_H264_PARSER_NO_NAL_END) return ok();
    if (auto st = fn(nalu); !st) return st;
    if (r == GST_H264_PARSER_NO_NAL_END) return ok();
    offset = nalu.offset + nalu.size;
  }
}

// The id an SPS is sent under, read as far as the id alone: none when the set ends before it or names one
// past the 31 allowed.
std::optional<unsigned> sps_id(const GstH264NalUnit& nalu) {
  // profile_idc, the constraint flags and level_idc, then the id in ue(v): 11 bits at most up to 31. The
  // first 8 bytes of the payload hold them, less its emulation prevention bytes.
  std::uint64_t bits = 0;
  int have = 0, zeros = 0;
  for (guint i = nalu.header_bytes; i < nalu.size && have < 64; ++i) {
    const std::uint8_t b = nalu.data[nalu.offset + i];
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    bits = (bits << 8) | b;
    have += 8;
  }
  if (have <= 24) return std::nullopt;
  bits <<= 64 - have + 24;
  const int left = have - 24;
  int leading = 0;
  while (leading <= 5 && leading < left && !(bits >> 63)) {
    bits <<= 1;
    ++leading;
  }
  if (leading > 5 || 2 * leading + 1 > left) return std::nullopt;
  bits <<= 1;
  const unsigned id = (1u << leading) - 1 + (leading ? static_cast<unsigned>(bits >> (64 - leading)) : 0u);
  if (id > 31) return std::nullopt;
  return id;
}

}  // namespace

std::vector<H264SequenceSet> h264_sequences(GstH264NalParser* parser, std::span<const std::uint8_t> unit) {
  std::vector<H264SequenceSet> out;
  (void)each_nal(parser, unit, [&](GstH264NalUnit& nalu) -> Status {
    if (nalu.type != GST_H264_NAL_SPS) return ok();
    H264SequenceSet set;
    set.begin = nalu.sc_offset;
    set.end = nalu.offset + nalu.size;
    GstH264SPS sps{};
    if (gst_h264_parser_parse_sps(parser, &nalu, &sps) != GST_H264_PARSER_OK) {
      set.id = sps_id(nalu);
      set.format = unreadable("H.264 sequence parameter set not readable");
      out.push_back(std::move(set));
      return ok();
    }
    set.id = static_cast<unsigned>(sps.id);
    // FFmpeg keeps its references and the pictures it holds back for reordering apart, each to its own
    // depth: a picture waiting to be shown need not be a reference, so both are counted in full. The
    // reordering depth is the VUI's, or where the VUI does not give it, all the level allows.
    std::uint64_t refs = sps.num_ref_frames;
    std::uint64_t reorder = level_dpb_frames(sps);
    if (sps.vui_parameters_present_flag && sps.vui_parameters.bitstream_restriction_flag) {
      refs = std::max<std::uint64_t>(refs, sps.vui_parameters.max_dec_frame_buffering);
      reorder = sps.vui_parameters.num_reorder_frames;
    }
    SequenceFormat f;
    f.width = static_cast<std::uint32_t>(sps.width);
    f.height = static_cast<std::uint32_t>(sps.height);
    f.luma_bits = sps.bit_depth_luma_minus8 + 8;
    f.chroma_bits = sps.bit_depth_chroma_minus8 + 8;
    switch (sps.chroma_format_idc) {
      // FFmpeg decodes a monochrome stream into 4:2:0 with grey chroma of the luma's depth.
      case 0: f.chroma = ChromaFormat::yuv420, f.chroma_bits = f.luma_bits; break;
      case 2: f.chroma = ChromaFormat::yuv422; break;
      case 3: f.chroma = ChromaFormat::yuv444; break;
      default: f.chroma = ChromaFormat::yuv420; break;
    }
    f.pictures = refs + reorder + 2;
    add_h264_tables(f);
    gst_h264_sps_clear(&sps);
    set.format = f;
    out.push_back(std::move(set));
    return ok();
  });
  return out;
}

Status h264_slices_fit(GstH264NalParser* parser, std::span<const std::uint8_t> unit, const H264SetVerdicts& verdicts) {
  return each_nal(parser, unit, [&](GstH264NalUnit& nalu) -> Status {
    if (nalu.type == GST_H264_NAL_PPS) {
      // Kept by the parser for the slices that name it; a set it cannot read is the codec's to judge.
      GstH264PPS pps{};
      if (gst_h264_parser_parse_pps(parser, &nalu, &pps) == GST_H264_PARSER_OK) gst_h264_pps_clear(&pps);
    } else if (nalu.type == GST_H264_NAL_SLICE || nalu.type == GST_H264_NAL_SLICE_IDR) {
      GstH264SliceHdr slice{};
      if (gst_h264_parser_parse_slice_hdr(parser, &nalu, &slice, FALSE, FALSE) == GST_H264_PARSER_OK && slice.pps &&
          slice.pps->sequence) {
        const GstH264SPS& sps = *slice.pps->sequence;
        const auto id = static_cast<std::size_t>(sps.id);
        if (id < verdicts.size() && !verdicts[id]) return verdicts[id];
        const std::uint64_t mbs = (sps.pic_width_in_mbs_minus1 + 1ull) * (sps.pic_height_in_map_units_minus1 + 1ull) *
                                  (sps.frame_mbs_only_flag ? 1u : 2u);
        // A field, or a frame of macroblock pairs, addresses its macroblocks in pairs or halves.
        const bool halves = slice.field_pic_flag || sps.mb_adaptive_frame_field_flag;
        if ((std::uint64_t(slice.first_mb_in_slice) << (halves ? 1 : 0)) >= mbs)
          return Error(cat("H.264 slice begins at macroblock ", slice.first_mb_in_slice, " of a picture of ", mbs));
      }
    }
    return ok();
  });
}

Result<std::vector<SequenceFormat>> av1_sequences(GstAV1Parser* parser, std::span<const std::uint8_t> unit) {
  std::vector<SequenceFormat> out;
  std::size_t offset = 0;
  while (offset < unit.size()) {
    GstAV1OBU obu{};
    guint32 consumed = 0;
    const GstAV1ParserResult r = gst_av1_parser_identify_one_obu(
        parser, unit.data() + offset, static_cast<guint32>(unit.size() - offset), &obu, &consumed);
    // dav1d passes over an OBU it finds malformed (a reserved bit set, say) and reads what follows, so
    // what the parser cannot take apart would hide the sequence header behind it: such a unit goes no
    // further. An OBU outside the operating point is dropped by both.
    if (r != GST_AV1_PARSER_OK && r != GST_AV1_PARSER_DROP)
      return unreadable(cat("AV1 OBU not readable at byte ", offset, " (", static_cast<int>(r), ")"));
    if (r == GST_AV1_PARSER_OK && obu.obu_type == GST_AV1_OBU_SEQUENCE_HEADER) {
      GstAV1SequenceHeaderOBU seq{};
      if (gst_av1_parser_parse_sequence_header_obu(parser, &obu, &seq) != GST_AV1_PARSER_OK)
        return unreadable("AV1 sequence header not readable");
      SequenceFormat f;
      f.width = seq.max_frame_width_minus_1 + 1ull;
      f.height = seq.max_frame_height_minus_1 + 1ull;
      f.luma_bits = f.chroma_bits = seq.bit_depth;
      const auto& c = seq.color_config;
      if (c.mono_chrome) f.chroma = ChromaFormat::yuv400;
      else if (c.subsampling_x && c.subsampling_y) f.chroma = ChromaFormat::yuv420;
      else if (c.subsampling_x) f.chroma = ChromaFormat::yuv422;
      else f.chroma = ChromaFormat::yuv444;
      f.pictures = kAv1Pictures;
      add_av1_tables(f);
      out.push_back(f);
    }
    if (consumed == 0) return unreadable(cat("AV1 OBU without length at byte ", offset));
    offset += consumed;
  }
  return out;
}

}  // namespace zelk::rtc
