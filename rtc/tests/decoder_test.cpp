// The decoders against streams whose sequence headers declare more than a viewer can hold: they must
// refuse them before allocating, and still decode streams inside the limits.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "av1_rtp.hpp"
#include "sequence_check.hpp"
#include "support/bit_writer.hpp"
#include "support/encoders.hpp"
#include "key_frame.hpp"
#include "zelk/rtc/decoder.hpp"
#include "zelk/rtc/runtime.hpp"
#include "zelk/testing/proc_status.hpp"

namespace zelk::rtc {
namespace {

using test::Av1Sequence;
using test::BitWriter;
using test::H264Stream;
using zelk::testing::rss_kib;
using zelk::testing::peak_rss_kib;

EncodedUnit unit_of(VideoCodec codec, std::vector<std::uint8_t> data, bool key) {
  EncodedUnit u;
  u.codec = codec;
  u.data = std::move(data);
  u.keyframe = key;
  return u;
}

// How a decoder takes a sequence: shows its pictures, or refuses it at its header as too large for
// the memory bound or as a format the viewer cannot show.
enum class Outcome { shown, too_large, not_shown };

constexpr std::uint64_t kMiB = 1 << 20;

// Checks a unit that carries a refused sequence header: refused before the codec decoded anything.
void expect_refused(VideoDecoder& d, const Result<std::optional<Picture>>& r, Outcome outcome) {
  ASSERT_FALSE(r) << "accepted";
  EXPECT_EQ(r.error().message(), outcome == Outcome::too_large ? kPictureTooLarge : kPictureNotShown)
      << r.error().chain();
  EXPECT_TRUE(is_over_limits(r.error()));
  EXPECT_EQ(d.stats().frames_dropped, 1u);
  EXPECT_EQ(d.stats().frames_decoded, 0u);
}

// The bytes the check counts for the sequences of one unit.
std::vector<std::uint64_t> counted(const Result<std::vector<SequenceFormat>>& sequences) {
  std::vector<std::uint64_t> out;
  EXPECT_TRUE(sequences) << sequences.error().chain();
  if (sequences)
    for (const auto& f : *sequences) out.push_back(sequence_bytes(f));
  return out;
}
std::vector<std::uint64_t> counted(const std::vector<H264SequenceSet>& sets) {
  std::vector<std::uint64_t> out;
  for (const auto& set : sets) {
    EXPECT_TRUE(set.format) << set.format.error().chain();
    if (set.format) out.push_back(sequence_bytes(*set.format));
  }
  return out;
}

using Parser = std::unique_ptr<GstH264NalParser, decltype(&gst_h264_nal_parser_free)>;
Parser h264_parser() { return Parser(gst_h264_nal_parser_new(), gst_h264_nal_parser_free); }

TEST(DecoderLimits, H264SequencesAreCountedInTheirFormatAndRefusedAtTheirHeader) {
  ASSERT_TRUE(initialize());
  struct Case {
    const char* name;
    H264Stream stream;
    Outcome outcome;
    // Counted for the pictures alive at once: references, those held back for reordering, and 2. Without
    // a VUI the reordering depth is the level's (level 5.2 unless a case says), 16 at most.
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {"1920x1088 4:2:0 8-bit, 16 references and 16 held back", {.width = 1920, .height = 1088, .refs = 16},
       Outcome::shown, 1920 * 1088 * 3 / 2 * 34},
      {"4096x2160 4:2:0 8-bit, 4 references and 5 held back", {.width = 4096, .height = 2160, .refs = 4},
       Outcome::shown, 4096 * 2160 * 3 / 2 * 11},
      {"7680x4320 4:2:0 8-bit, 3 references and 1 held back", {.width = 7680, .height = 4320, .refs = 3},
       Outcome::shown, 7680 * 4320 * 3 / 2 * 6},
      {"1920x1088 at level 4: 4 held back", {.width = 1920, .height = 1088, .level_idc = 40}, Outcome::shown,
       1920 * 1088 * 3 / 2 * 7},
      {"1920x1088, VUI: 2 held back, a buffer of 3", {.width = 1920, .height = 1088, .num_reorder_frames = 2,
       .max_dec_frame_buffering = 3}, Outcome::shown, 1920 * 1088 * 3 / 2 * 7},
      {"1920x1088, VUI: none held back", {.width = 1920, .height = 1088, .refs = 2, .num_reorder_frames = 0,
       .max_dec_frame_buffering = 2}, Outcome::shown, 1920 * 1088 * 3 / 2 * 4},
      {"1920x1088 4:0:0 8-bit: FFmpeg holds it in 4:2:0 with grey chroma",
       {.width = 1920, .height = 1088, .chroma_format_idc = 0}, Outcome::shown, 1920 * 1088 * 3 / 2 * 19},
      {"6144x6144, 3 references, VUI: 16 held back: beyond the memory bound",
       {.width = 6144, .height = 6144, .refs = 3, .num_reorder_frames = 16, .max_dec_frame_buffering = 3},
       Outcome::too_large, std::uint64_t{6144} * 6144 * 3 / 2 * 21},
      {"8192x4096 at a level no table knows: 16 held back, beyond the memory bound",
       {.width = 8192, .height = 4096, .level_idc = 0}, Outcome::too_large, std::uint64_t{8192} * 4096 * 3 / 2 * 19},
      {"16240x2048 4:2:0 8-bit, 16 references: beyond the memory bound", {.width = 16240, .height = 2048, .refs = 16},
       Outcome::too_large, std::uint64_t{16240} * 2048 * 3 / 2 * 19},
      {"8208x8208: more pixels than allowed", {.width = 8208, .height = 8208}, Outcome::too_large,
       std::uint64_t{8208} * 8208 * 3 / 2 * 3},
      {"8192x8192 4:4:4 14-bit, 3 references: 1920 MiB",
       {.width = 8192, .height = 8192, .refs = 3, .chroma_format_idc = 3, .bit_depth_luma = 14, .bit_depth_chroma = 14},
       Outcome::too_large, 1920 * kMiB},
      {"8192x4320 4:2:2 10-bit, 2 references: 675 MiB",
       {.width = 8192, .height = 4320, .refs = 2, .chroma_format_idc = 2, .bit_depth_luma = 10, .bit_depth_chroma = 10},
       Outcome::too_large, std::uint64_t{8192} * 4320 * 2 * 2 * 5},
      {"4096x2160 4:2:2 10-bit, 3 references",
       {.width = 4096, .height = 2160, .refs = 3, .chroma_format_idc = 2, .bit_depth_luma = 10, .bit_depth_chroma = 10},
       Outcome::not_shown, 4096 * 2160 * 2 * 2 * 10},
      {"1920x1088 4:2:2 8-bit", {.width = 1920, .height = 1088, .chroma_format_idc = 2}, Outcome::not_shown,
       1920 * 1088 * 2 * 19},
      {"1920x1088 4:4:4 8-bit", {.width = 1920, .height = 1088, .chroma_format_idc = 3}, Outcome::not_shown,
       1920 * 1088 * 3 * 19},
      {"1920x1088 4:2:0 10-bit", {.width = 1920, .height = 1088, .bit_depth_luma = 10, .bit_depth_chroma = 10},
       Outcome::not_shown, 1920 * 1088 * 3 / 2 * 2 * 19},
      {"1920x1088 4:2:0, 8-bit luma and 10-bit chroma", {.width = 1920, .height = 1088, .bit_depth_chroma = 10},
       Outcome::not_shown, (1920 * 1088 + 2 * 960 * 544 * 2) * 19},
      {"1920x1088 4:0:0 10-bit", {.width = 1920, .height = 1088, .chroma_format_idc = 0, .bit_depth_luma = 10,
       .bit_depth_chroma = 10}, Outcome::not_shown, 1920 * 1088 * 3 / 2 * 2 * 19},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = c.stream.key();
    EXPECT_EQ(counted(h264_sequences(h264_parser().get(), key)), std::vector<std::uint64_t>{c.bytes});

    auto d = VideoDecoder::create(VideoCodec::h264);
    ASSERT_TRUE(d);
    auto pic = (*d)->decode(unit_of(VideoCodec::h264, key, true));
    if (c.outcome != Outcome::shown) {
      expect_refused(**d, pic, c.outcome);
      continue;
    }
    ASSERT_TRUE(pic) << pic.error().chain();
    // Output order is decoding order here, so FFmpeg holds back only what the stream lets it.
    const int held_back = std::max(c.stream.num_reorder_frames, 0);
    int units = 1;
    for (; !*pic && units <= held_back; ++units) {
      pic = (*d)->decode(unit_of(VideoCodec::h264, c.stream.skip(), false));
      ASSERT_TRUE(pic) << pic.error().chain();
    }
    ASSERT_TRUE(*pic) << "no picture after " << units << " units";
    EXPECT_EQ((*pic)->width, c.stream.width);
    EXPECT_EQ((*pic)->height, c.stream.height);
    auto next = (*d)->decode(unit_of(VideoCodec::h264, c.stream.skip(), false));
    ASSERT_TRUE(next) << next.error().chain();
    EXPECT_TRUE(*next);
  }
}

// Beside the codec's pictures the bound counts the codec's tables at the picture's size and what the
// caller holds of each picture (its budget): copies on their way to the screen, a converted image,
// queued units.
TEST(DecoderLimits, TheCodecsTablesAndTheCallersBudgetAreCountedWithThePictures) {
  ASSERT_TRUE(initialize());
  // As a viewer holds them: three copies, a 4K image of six bytes a pixel, 96 MiB of units.
  const PictureBudget viewer{.copies = 3, .image_bytes_per_pixel = 6, .image_pixels = 3840 * 2160,
                             .fixed_bytes = 96 * kMiB};
  PictureBudget oneMore = viewer;
  oneMore.copies = 4;
  struct Case {
    const char* name;
    H264Stream stream;
    PictureBudget budget;
    Outcome outcome;
  };
  const Case cases[] = {
      {"8192x8192, 3 references: 480 MiB of pictures, 675 MiB with their tables", {.width = 8192, .height = 8192, .refs = 3},
       {}, Outcome::too_large},
      {"8192x8192, 1 reference: 414 MiB with the tables", {.width = 8192, .height = 8192}, {}, Outcome::shown},
      {"8192x8192, 1 reference, with what the viewer holds", {.width = 8192, .height = 8192}, viewer, Outcome::too_large},
      {"7680x4320, 1 reference, none held back, with what the viewer holds: 490 MiB",
       {.width = 7680, .height = 4320, .num_reorder_frames = 0, .max_dec_frame_buffering = 1}, viewer, Outcome::shown},
      {"the same with one more copy", {.width = 7680, .height = 4320, .num_reorder_frames = 0, .max_dec_frame_buffering = 1},
       oneMore, Outcome::too_large},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    auto d = VideoDecoder::create(VideoCodec::h264, c.budget);
    ASSERT_TRUE(d);
    auto pic = (*d)->decode(unit_of(VideoCodec::h264, c.stream.key(), true));
    if (c.outcome != Outcome::shown) {
      expect_refused(**d, pic, c.outcome);
      continue;
    }
    ASSERT_TRUE(pic) << pic.error().chain();
    ASSERT_TRUE(*pic);
    EXPECT_EQ((*pic)->width, c.stream.width);
  }
}

// What FFmpeg holds back for reordering, counted in units until the first picture: never more than the
// check counted for the sequence. Its depth outlives the sequence that declared it, so a later sequence
// whose pictures would not fit at that depth is refused though its own header declares none.
TEST(DecoderLimits, H264PicturesHeldBackForReorderingStayWithinTheCount) {
  ASSERT_TRUE(initialize());
  for (int declared : {-1, 0, 1, 4, 16}) {
    SCOPED_TRACE(declared < 0 ? std::string("no VUI") : std::to_string(declared) + " held back");
    H264Stream s{.width = 64, .height = 64, .num_reorder_frames = declared, .max_dec_frame_buffering = 1};
    const auto key = s.key();
    const auto sets = h264_sequences(h264_parser().get(), key);
    ASSERT_EQ(sets.size(), 1u);
    ASSERT_TRUE(sets.front().format);
    const std::uint64_t counted_back = sets.front().format->pictures - 3;  // less one reference, and 2

    auto d = VideoDecoder::create(VideoCodec::h264);
    ASSERT_TRUE(d);
    int first = -1;
    for (int i = 0; i < 24 && first < 0; ++i) {
      auto r = (*d)->decode(unit_of(VideoCodec::h264, i == 0 ? key : s.skip(), i == 0));
      ASSERT_TRUE(r) << r.error().chain();
      if (*r) first = i;
    }
    ASSERT_GE(first, 0) << "no picture at all";
    EXPECT_LE(static_cast<std::uint64_t>(first), counted_back);
    if (declared >= 0) {
      EXPECT_EQ(first, declared);
    }
  }

  // 16 held back at 64x64, then 6144x6144 with 3 references and none declared: 270 MiB counted at its
  // header, 1134 MiB at the depth FFmpeg kept.
  H264Stream small{.width = 64, .height = 64, .num_reorder_frames = 16, .max_dec_frame_buffering = 1};
  H264Stream large{.width = 6144, .height = 6144, .refs = 3, .coded_macroblocks = 4, .num_reorder_frames = 0,
                   .max_dec_frame_buffering = 3};
  auto d = VideoDecoder::create(VideoCodec::h264);
  ASSERT_TRUE(d);
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE((*d)->decode(unit_of(VideoCodec::h264, i == 0 ? small.key() : small.skip(), i == 0)));
  const long before = rss_kib();
  int refused_at = -1;
  for (int i = 0; i < 20 && refused_at < 0; ++i) {
    auto r = (*d)->decode(unit_of(VideoCodec::h264, i == 0 ? large.key() : large.skip(), i == 0));
    if (!r) {
      EXPECT_EQ(r.error().message(), kPictureTooLarge) << r.error().chain();
      refused_at = i;
    }
  }
  EXPECT_EQ(refused_at, 0);
  EXPECT_LT(rss_kib() - before, 160 * 1024);
}

// A sequence parameter set that reads as far as its id, then declares what no parser takes: a chroma
// format of 40 (3 at most) after a high profile, a frame number of 2^44 bits after any other.
std::vector<std::uint8_t> unreadable_sps(int profile, int level, unsigned id) {
  BitWriter w;
  w.u(8, static_cast<std::uint64_t>(profile));
  w.u(8, 0);
  w.u(8, static_cast<std::uint64_t>(level));
  w.ue(id);
  w.ue(40);
  w.trailing();
  std::vector<std::uint8_t> nal;
  test::append_nal(nal, 0x67, w.bytes());
  return nal;
}

// Sequence parameter sets the check cannot read never reach FFmpeg, which might read them otherwise. Such a
// set ends nothing and drops nothing beside it; a picture that refers to its id is a unit not decodable
// (not a refused stream) until a set FFmpeg may read takes the id again. Cut after its level byte, with an
// id past the 31 allowed, random bytes, and sets under the honest stream's own id and under another, one
// whose id follows an emulation prevention byte: alone, and before an honest picture in its unit.
TEST(DecoderLimits, H264ParameterSetsTheCheckCannotReadFailOnlyThePicturesThatReferToThem) {
  ASSERT_TRUE(initialize());
  H264Stream s{.width = 1920, .height = 1088};
  // The SPS is the first NAL unit: its start code, its header byte, then its payload.
  const auto key = s.sps();
  const std::vector<std::uint8_t> cut(key.begin(), key.begin() + 8);  // profile, flags, level, and no more
  std::vector<std::uint8_t> id_40 = {0, 0, 0, 1, 0x67, 66, 0, 52};
  {
    BitWriter w;
    w.ue(40);  // seq_parameter_set_id: 31 at most
    w.ue(4);
    w.ue(2);
    w.ue(1);
    w.u(1, 0);
    w.ue(1920 / 16 - 1);
    w.ue(1088 / 16 - 1);
    w.u(4, 0b1100);  // frame_mbs_only, direct_8x8_inference; no cropping, no VUI
    w.trailing();
    id_40.insert(id_40.end(), w.bytes().begin(), w.bytes().end());
  }
  // Random bytes the parser cannot read (this seed's are checked to be such below).
  std::vector<std::uint8_t> random = {0, 0, 0, 1, 0x67};
  std::mt19937 rng(5);
  for (int i = 0; i < 40; ++i) random.push_back(static_cast<std::uint8_t>(1 + rng() % 255));
  // Profile 0, no flags, level 1: the zeros before the level take an emulation prevention byte.
  const auto behind_epb = unreadable_sps(0, 1, 9);
  ASSERT_EQ(behind_epb[7], 3);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> junk;
    std::optional<unsigned> id;  // the id the check reads
    bool any_id;                 // random bytes: whatever id they name
  };
  const Case cases[] = {
      {"cut after its level byte", cut, std::nullopt, false},
      {"an id past the 31 allowed", id_40, std::nullopt, false},
      {"random bytes", random, std::nullopt, true},
      {"the honest stream's own id", unreadable_sps(100, 40, 0), 0u, false},
      {"another id", unreadable_sps(100, 40, 17), 17u, false},
      {"an id after an emulation prevention byte", behind_epb, 9u, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sets = h264_sequences(h264_parser().get(), c.junk);
    ASSERT_EQ(sets.size(), 1u);
    ASSERT_FALSE(sets.front().format);
    EXPECT_FALSE(is_over_limits(sets.front().format.error()));
    if (!c.any_id) {
      EXPECT_EQ(sets.front().id, c.id);
    }
    // Whether the honest stream's pictures refer to it.
    const bool ours = sets.front().id == 0u;

    H264Stream honest{.width = 320, .height = 240};
    auto d = VideoDecoder::create(VideoCodec::h264);
    ASSERT_TRUE(d);
    auto first = (*d)->decode(unit_of(VideoCodec::h264, honest.key(), true));
    ASSERT_TRUE(first && *first);
    // Alone: nothing to decode, nothing dropped.
    auto r = (*d)->decode(unit_of(VideoCodec::h264, c.junk, false));
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_FALSE(*r);
    EXPECT_EQ((*d)->stats().frames_dropped, 0u);
    // Before an honest picture in its unit: the picture is shown, unless it refers to the set's id.
    std::vector<std::uint8_t> both = c.junk;
    const auto skip = honest.skip();
    both.insert(both.end(), skip.begin(), skip.end());
    r = (*d)->decode(unit_of(VideoCodec::h264, both, false));
    if (ours) {
      ASSERT_FALSE(r) << "a picture that refers to a set not read was decoded";
      EXPECT_FALSE(is_over_limits(r.error())) << r.error().chain();
      EXPECT_EQ((*d)->stats().frames_dropped, 1u);
    } else {
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_TRUE(*r) << "the picture beside the set was dropped";
    }
    // The stream goes on from its next key frame, whose own SPS takes the id again.
    for (int i = 0; i < 3; ++i) {
      auto next = (*d)->decode(unit_of(VideoCodec::h264, i == 0 ? honest.key() : honest.skip(), i == 0));
      ASSERT_TRUE(next) << next.error().chain();
      EXPECT_TRUE(*next) << "unit " << i << " after the junk";
    }
  }
}

// A sequence parameter set is held against the pictures that refer to it (through a PPS that names it),
// not against the stream: one that no picture uses ends nothing, however large or in whatever format,
// alone or beside a key frame's own sets. Once a picture refers to it the stream is refused as before,
// and none of it reaches FFmpeg.
TEST(DecoderLimits, AnH264SequenceIsJudgedWhenAPictureRefersToIt) {
  ASSERT_TRUE(initialize());
  enum class Then { picture, nothing, too_large, not_shown };
  struct Step {
    std::vector<std::uint8_t> unit;
    bool key;
    Then then;
  };
  const auto join = [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // 16384x16384 under id 5, named by PPS 1; 4:4:4 under id 3, named by PPS 2; and a set that fits under id 5.
  const H264Stream huge{.width = 16384, .height = 16384, .coded_macroblocks = 1, .sps_id = 5, .pps_id = 1};
  const H264Stream wide{.width = 1920, .height = 1088, .chroma_format_idc = 3, .coded_macroblocks = 1, .sps_id = 3,
                        .pps_id = 2};
  const H264Stream fits{.width = 320, .height = 240, .sps_id = 5, .pps_id = 1};
  // 16384x16384 under the honest stream's own id, which its PPS names.
  const H264Stream takes_ours{.width = 16384, .height = 16384};
  struct Case {
    const char* name;
    // The units after the honest stream's key frame, `s` its stream; each case's streams are its own.
    std::function<std::vector<Step>(H264Stream& s)> steps;
  };
  const Case cases[] = {
      {"an oversized set no PPS names, alone",
       [&](H264Stream& s) {
         return std::vector<Step>{{huge.sps(), false, Then::nothing}, {s.skip(), false, Then::picture},
                                  {s.skip(), false, Then::picture}};
       }},
      {"the same before a key frame's own sets, in its unit",
       [&](H264Stream& s) {
         return std::vector<Step>{{join(huge.sps(), s.key()), true, Then::picture}, {s.skip(), false, Then::picture}};
       }},
      {"a set in a format the viewer does not show, alone",
       [&](H264Stream& s) {
         return std::vector<Step>{{wide.sps(), false, Then::nothing}, {s.skip(), false, Then::picture}};
       }},
      {"an oversized set, then a PPS that names it and a picture that refers to it",
       [&](H264Stream& s) {
         H264Stream h = huge;
         return std::vector<Step>{{huge.sps(), false, Then::nothing}, {s.skip(), false, Then::picture},
                                  {join(h.pps(), h.skip()), false, Then::too_large}};
       }},
      {"an oversized key frame, its sets in its unit",
       [&](H264Stream&) {
         H264Stream h = huge;
         return std::vector<Step>{{h.key(), true, Then::too_large}};
       }},
      {"a set in a format the viewer does not show, then a picture that refers to it",
       [&](H264Stream&) {
         H264Stream w = wide;
         return std::vector<Step>{{wide.sps(), false, Then::nothing}, {join(w.pps(), w.key()), true, Then::not_shown}};
       }},
      {"an oversized set under the stream's own id, then its next picture",
       [&](H264Stream& s) {
         return std::vector<Step>{{takes_ours.sps(), false, Then::nothing}, {s.skip(), false, Then::too_large}};
       }},
      {"an oversized set that one that fits replaces under its id before a picture refers to it",
       [&](H264Stream&) {
         H264Stream f = fits;
         return std::vector<Step>{{huge.sps(), false, Then::nothing}, {f.key(), true, Then::picture},
                                  {f.skip(), false, Then::picture}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H264Stream honest{.width = 320, .height = 240};
    auto d = VideoDecoder::create(VideoCodec::h264);
    ASSERT_TRUE(d);
    auto first = (*d)->decode(unit_of(VideoCodec::h264, honest.key(), true));
    ASSERT_TRUE(first && *first);
    const std::vector<Step> steps = c.steps(honest);
    const long before = rss_kib();
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = steps[i];
      auto r = (*d)->decode(unit_of(VideoCodec::h264, step.unit, step.key));
      if (step.then == Then::too_large || step.then == Then::not_shown) {
        ASSERT_FALSE(r) << "accepted";
        EXPECT_EQ(r.error().message(), step.then == Then::too_large ? kPictureTooLarge : kPictureNotShown)
            << r.error().chain();
        break;
      }
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_EQ(r->has_value(), step.then == Then::picture);
    }
    const auto pictures = std::count_if(steps.begin(), steps.end(), [](const Step& st) { return st.then == Then::picture; });
    EXPECT_EQ((*d)->stats().frames_decoded, 1u + static_cast<std::uint64_t>(pictures));
    EXPECT_LT(rss_kib() - before, 64 * 1024);
  }
}

// A NAL unit the parser cannot take apart must not hide the parameter sets behind it: FFmpeg skips such a
// unit and would decode the sequence that follows.
TEST(DecoderLimits, ASequenceBehindAnUnreadableNalUnitIsStillChecked) {
  H264Stream s{.width = 8192, .height = 8192, .refs = 3, .chroma_format_idc = 3, .bit_depth_luma = 14,
               .bit_depth_chroma = 14};
  const std::vector<std::uint8_t> cut_prefix = {0, 0, 0, 1, 0x0e};  // a prefix NAL unit without its extension
  const std::vector<std::uint8_t> cut_slice_ext = {0, 0, 0, 1, 0x14, 0x80};
  for (const auto& junk : {cut_prefix, cut_slice_ext}) {
    std::vector<std::uint8_t> unit = junk;
    const auto key = s.key();
    unit.insert(unit.end(), key.begin(), key.end());
    auto d = VideoDecoder::create(VideoCodec::h264);
    ASSERT_TRUE(d);
    expect_refused(**d, (*d)->decode(unit_of(VideoCodec::h264, unit, true)), Outcome::too_large);
  }
}

TEST(DecoderLimits, AStreamDeclaringHugePicturesWithManyReferencesKeepsMemoryBounded) {
  // The hostile forms: unbounded, 16 references of 16240x2048 take about 50 MB a picture and 0.9 GB
  // in all; 8192x8192 in 4:4:4 at 14 bits 384 MiB a picture, and the P pictures fill 3 references.
  const H264Stream streams[] = {
      {.width = 16240, .height = 2048, .refs = 16},
      {.width = 8192, .height = 8192, .refs = 3, .chroma_format_idc = 3, .bit_depth_luma = 14, .bit_depth_chroma = 14},
  };
  for (H264Stream s : streams) {
    const std::string name = std::to_string(s.width) + "x" + std::to_string(s.height) + ", " +
                             std::to_string(s.refs) + " references, " + std::to_string(s.bit_depth_luma) + "-bit";
    SCOPED_TRACE(name);
    auto d = VideoDecoder::create(VideoCodec::h264);
    ASSERT_TRUE(d);
    const long before = rss_kib();
    int refused = 0;
    for (int i = 0; i < 20; ++i) {
      auto r = (*d)->decode(unit_of(VideoCodec::h264, i == 0 ? s.key() : s.skip(), i == 0));
      if (!r && is_over_limits(r.error())) ++refused;
    }
    const long growth = rss_kib() - before;
    std::printf("%s: RSS growth %ld KiB, peak RSS %ld KiB\n", name.c_str(), growth, peak_rss_kib());
    EXPECT_GE(refused, 1);
    EXPECT_LT(growth, 64 * 1024);
  }
}

TEST(DecoderLimits, Av1SequencesAreCountedInTheirFormatAndRefusedAtTheirHeader) {
  ASSERT_TRUE(initialize());
  struct Case {
    const char* name;
    Av1Sequence sequence;
    Outcome outcome;
    std::uint64_t bytes;  // counted for nine pictures
  };
  const Case cases[] = {
      {"1920x1080 4:2:0 8-bit", {.width = 1920, .height = 1080}, Outcome::shown, 1920 * 1080 * 3 / 2 * 9},
      {"1920x1080 4:0:0 8-bit: no chroma planes", {.width = 1920, .height = 1080, .chroma_format_idc = 0},
       Outcome::shown, 1920 * 1080 * 9},
      {"4096x4096 4:4:4 12-bit: 864 MiB", {.width = 4096, .height = 4096, .chroma_format_idc = 3, .bit_depth = 12},
       Outcome::too_large, 864 * kMiB},
      {"1920x1080 4:2:0 10-bit", {.width = 1920, .height = 1080, .bit_depth = 10}, Outcome::not_shown,
       1920 * 1080 * 3 / 2 * 2 * 9},
      {"1920x1080 4:4:4 8-bit", {.width = 1920, .height = 1080, .chroma_format_idc = 3}, Outcome::not_shown,
       1920 * 1080 * 3 * 9},
      {"1920x1080 4:2:2 12-bit", {.width = 1920, .height = 1080, .chroma_format_idc = 2, .bit_depth = 12},
       Outcome::not_shown, 1920 * 1080 * 2 * 2 * 9},
      {"1920x1080 4:0:0 12-bit", {.width = 1920, .height = 1080, .chroma_format_idc = 0, .bit_depth = 12},
       Outcome::not_shown, 1920 * 1080 * 2 * 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> tu;
    test::append_obu(tu, 2, {});  // temporal delimiter
    test::append_obu(tu, 1, c.sequence.header());
    std::unique_ptr<GstAV1Parser, decltype(&gst_av1_parser_free)> parser(gst_av1_parser_new(), gst_av1_parser_free);
    EXPECT_EQ(counted(av1_sequences(parser.get(), tu)), std::vector<std::uint64_t>{c.bytes});

    auto d = VideoDecoder::create(VideoCodec::av1);
    ASSERT_TRUE(d);
    auto r = (*d)->decode(unit_of(VideoCodec::av1, tu, true));
    if (c.outcome == Outcome::shown) {
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_FALSE(*r);  // a header alone: nothing to show yet
    } else {
      expect_refused(**d, r, c.outcome);
    }
  }
}

// An OBU the check cannot take apart drops its unit: dav1d passes over it and would read the sequence
// behind it, here a 4:4:4 12-bit still picture it decodes and the viewer cannot show. The unit is not
// decoded; the stream is not refused for it.
TEST(DecoderLimits, Av1UnitsWithAnObuTheCheckCannotReadAreDropped) {
  ASSERT_TRUE(initialize());
  const Av1Sequence hidden{.width = 64, .height = 64, .chroma_format_idc = 3, .bit_depth = 12};
  struct Case {
    const char* name;
    // A metadata OBU with its size field, of a private type dav1d passes over: type 6, trailing bits.
    std::vector<std::uint8_t> obu;
  };
  const Case cases[] = {
      {"reserved bit in the OBU header", {(5 << 3) | 0x02 | 0x01, 2, 6, 0x80}},
      {"reserved bits in the extension header", {(5 << 3) | 0x04 | 0x02, 0x07, 2, 6, 0x80}},
      {"forbidden bit", {0x80 | (5 << 3) | 0x02, 2, 6, 0x80}},
      {"size beyond the unit's end", {(5 << 3) | 0x02, 0xff, 0xff, 0x03, 6, 0x80}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> tu;
    test::append_obu(tu, 2, {});  // temporal delimiter
    tu.insert(tu.end(), c.obu.begin(), c.obu.end());
    test::append_obu(tu, 1, hidden.header());
    test::append_obu(tu, 6, hidden.key_frame());
    std::unique_ptr<GstAV1Parser, decltype(&gst_av1_parser_free)> parser(gst_av1_parser_new(), gst_av1_parser_free);
    const auto sequences = av1_sequences(parser.get(), tu);
    ASSERT_FALSE(sequences);
    EXPECT_FALSE(is_over_limits(sequences.error())) << sequences.error().chain();

    auto d = VideoDecoder::create(VideoCodec::av1);
    ASSERT_TRUE(d);
    auto r = (*d)->decode(unit_of(VideoCodec::av1, tu, true));
    ASSERT_FALSE(r) << "decoded";
    EXPECT_FALSE(is_over_limits(r.error())) << r.error().chain();
    EXPECT_EQ((*d)->stats().frames_dropped, 1u);
    EXPECT_EQ((*d)->stats().frames_decoded, 0u);
  }
}

// Reads and rewrites the frame size of an AV1 sequence header OBU (with its size field), keeping the
// rest of its bits. Only the header form of the test encoder is handled: no timing info, one
// operating point.
class BitReader {
 public:
  explicit BitReader(const std::vector<std::uint8_t>& d) : d_(d) {}
  std::uint64_t u(int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 1 | ((d_[pos_ / 8] >> (7 - pos_ % 8)) & 1), ++pos_;
    return v;
  }
  std::size_t pos() const { return pos_; }

 private:
  const std::vector<std::uint8_t>& d_;
  std::size_t pos_ = 0;
};

std::vector<std::uint8_t> resize_av1_sequence(const std::vector<std::uint8_t>& tu, int width, int height) {
  std::vector<std::uint8_t> out;
  std::size_t i = 0;
  while (i < tu.size()) {
    const std::uint8_t header = tu[i];
    const int type = (header >> 3) & 15;
    std::size_t hl = header & 4 ? 2 : 1;
    std::uint64_t size = 0;
    std::size_t n = 0;
    for (; n < 8; ++n) {
      size |= std::uint64_t(tu[i + hl + n] & 0x7f) << (7 * n);
      if (!(tu[i + hl + n] & 0x80)) break;
    }
    ++n;
    const std::size_t start = i + hl + n;
    std::vector<std::uint8_t> payload(tu.begin() + start, tu.begin() + start + size);
    if (type == 1) {
      BitReader r(payload);
      BitWriter w;
      auto copy = [&](int bits) { w.u(bits, r.u(bits)); };
      copy(3);  // seq_profile
      copy(1);  // still_picture
      EXPECT_EQ(r.u(1), 0u);  // reduced_still_picture_header
      w.u(1, 0);
      EXPECT_EQ(r.u(1), 0u);  // timing_info_present_flag
      w.u(1, 0);
      EXPECT_EQ(r.u(1), 0u);  // initial_display_delay_present_flag
      w.u(1, 0);
      EXPECT_EQ(r.u(5), 0u);  // operating_points_cnt_minus_1
      w.u(5, 0);
      copy(12);  // operating_point_idc
      const auto level = r.u(5);
      w.u(5, level);
      if (level > 7) copy(1);
      const int wb = int(r.u(4)) + 1, hb = int(r.u(4)) + 1;
      r.u(wb);
      r.u(hb);
      w.u(4, 15);
      w.u(4, 15);
      w.u(16, width - 1);
      w.u(16, height - 1);
      // The rest up to the trailing one bit, then new trailing bits.
      std::size_t last_one = payload.size() * 8 - 1;
      while (!((payload[last_one / 8] >> (7 - last_one % 8)) & 1)) --last_one;
      while (r.pos() < last_one) w.bit(static_cast<unsigned>(r.u(1)));
      w.trailing();
      payload = w.bytes();
    }
    out.push_back(header);
    if (hl == 2) out.push_back(tu[i + 1]);
    av1::leb128_write(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    i = start + size;
  }
  return out;
}

TEST(DecoderLimits, Av1SequencesDeclaringMoreThanTheBoundAreRefused) {
  auto enc = test::VideoEncoder::av1(64, 64, 30, 500);
  const auto key = enc->encode(0, true);
  ASSERT_TRUE(key.keyframe);

  auto honest = VideoDecoder::create(VideoCodec::av1);
  ASSERT_TRUE(honest);
  auto pic = (*honest)->decode(unit_of(VideoCodec::av1, key.data, true));
  ASSERT_TRUE(pic) << pic.error().chain();
  ASSERT_TRUE(*pic);
  EXPECT_EQ((*pic)->width, 64);

  for (auto [w, h] : {std::pair{65536, 65536}, std::pair{16384, 16384}, std::pair{8192, 8192}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    auto d = VideoDecoder::create(VideoCodec::av1);
    ASSERT_TRUE(d);
    const long before = rss_kib();
    auto r = (*d)->decode(unit_of(VideoCodec::av1, resize_av1_sequence(key.data, w, h), true));
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_over_limits(r.error())) << r.error().chain();
    EXPECT_LT(rss_kib() - before, 64 * 1024);
  }
}

// Slices FFmpeg cannot decode still make pictures of it: one that begins outside the picture starts a
// picture with nothing decoded in it and no mark, one of junk macroblocks a picture of whatever decoded
// before the junk. Neither is a picture of the stream: the unit is an error, as one FFmpeg refuses is.
TEST(H264Decoder, PicturesOfSlicesTheCodecCannotDecodeAreNoPictures) {
  ASSERT_TRUE(initialize());
  std::mt19937 rng(23);
  std::vector<std::uint8_t> junk(600);
  for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
  struct Case {
    const char* name;
    bool after_picture;  // a picture of the stream decoded first
    bool idr;
    std::uint64_t first_mb;
  };
  constexpr std::uint64_t kOutside = 100000;  // the picture has 300 macroblocks
  const Case cases[] = {
      {"an IDR slice outside the picture", false, true, kOutside},
      {"an IDR slice just past the picture's last macroblock", false, true, 300},
      {"a P slice outside the picture", true, false, kOutside},
      {"an IDR slice of junk macroblocks", false, true, 0},
      {"a P slice of junk macroblocks", true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H264Stream s{.width = 320, .height = 240};
    auto d = VideoDecoder::create(VideoCodec::h264);
    ASSERT_TRUE(d);
    if (c.after_picture) {
      auto first = (*d)->decode(unit_of(VideoCodec::h264, s.key(), true));
      ASSERT_TRUE(first && *first) << "the stream's own picture";
    }
    const std::uint64_t before = (*d)->stats().frames_decoded;
    for (int i = 0; i < 10; ++i) {
      auto r = (*d)->decode(unit_of(VideoCodec::h264, s.broken(c.idr, c.first_mb, junk), c.idr));
      if (r) EXPECT_FALSE(*r) << "unit " << i << " made a picture";
      else EXPECT_FALSE(is_over_limits(r.error())) << r.error().chain();
    }
    EXPECT_EQ((*d)->stats().frames_decoded, before);
    // The stream goes on from its next key frame.
    auto next = (*d)->decode(unit_of(VideoCodec::h264, s.key(), true));
    EXPECT_TRUE(next && *next);
  }
}

// With the viewer's slice threads FFmpeg neither conceals nor flags the macroblocks no slice covered: a
// picture that misses some is still no picture of the stream, nor is any after it until a key frame
// (they may refer to what it lacks). The stream goes on from a whole key frame.
TEST(H264Decoder, APictureThatMissesMacroblocksIsNoPictureNorAreThoseThatFollowIt) {
  ASSERT_TRUE(initialize());
  for (long coded : {1L, 150L, 299L}) {
    SCOPED_TRACE(std::to_string(coded) + " of 300 macroblocks coded");
    H264Stream whole{.width = 320, .height = 240};
    H264Stream part{.width = 320, .height = 240, .coded_macroblocks = coded};
    auto d = VideoDecoder::create(VideoCodec::h264);
    ASSERT_TRUE(d);
    auto first = (*d)->decode(unit_of(VideoCodec::h264, whole.key(), true));
    ASSERT_TRUE(first && *first) << "the stream's own picture";
    for (int i = 0; i < 3; ++i) {
      auto r = (*d)->decode(unit_of(VideoCodec::h264, i == 0 ? part.key() : part.skip(), i == 0));
      ASSERT_FALSE(r) << "unit " << i << " made a picture";
      EXPECT_FALSE(is_over_limits(r.error())) << r.error().chain();
    }
    EXPECT_EQ((*d)->stats().frames_decoded, 1u);
    for (int i = 0; i < 3; ++i) {
      auto r = (*d)->decode(unit_of(VideoCodec::h264, i == 0 ? whole.key() : whole.skip(), i == 0));
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_TRUE(*r) << "unit " << i << " after the whole key frame";
    }
  }
}

// Feeds `units` units of a broken chain (`unit(i)` gives each and whether it is taken for a key frame),
// after the stream's own whole key frame where `whole_first`: none of them makes a picture, and the stream
// goes on from its next whole key frame.
void expect_broken_until_whole_key(H264Stream& whole, bool whole_first, int units,
                                   const std::function<std::pair<std::vector<std::uint8_t>, bool>(int)>& unit) {
  auto d = VideoDecoder::create(VideoCodec::h264);
  ASSERT_TRUE(d);
  if (whole_first) {
    auto first = (*d)->decode(unit_of(VideoCodec::h264, whole.key(), true));
    ASSERT_TRUE(first && *first) << "the stream's own picture";
  }
  const std::uint64_t before = (*d)->stats().frames_decoded;
  for (int i = 0; i < units; ++i) {
    auto [au, key] = unit(i);
    auto r = (*d)->decode(unit_of(VideoCodec::h264, au, key));
    if (r) EXPECT_FALSE(*r) << "unit " << i << " made a picture";
    else EXPECT_FALSE(is_over_limits(r.error())) << r.error().chain();
  }
  EXPECT_EQ((*d)->stats().frames_decoded, before);
  for (int i = 0; i < 3; ++i) {
    auto r = (*d)->decode(unit_of(VideoCodec::h264, i == 0 ? whole.key() : whole.skip(), i == 0));
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_TRUE(*r) << "unit " << i << " after the whole key frame";
  }
}

// What a unit's NAL types say is not what FFmpeg made of it: after a key frame that missed macroblocks,
// P units that move it about (so no macroblock keeps the mark where it was) and end with an IDR slice
// FFmpeg refuses (it starts a picture of its own, or joins the P picture's slices) are still no pictures
// of the stream, though the unit is taken for a key frame. Nor is anything before FFmpeg has made a whole
// key frame. The stream goes on from a whole key frame.
TEST(H264Decoder, OnlyAWholeKeyFrameTheDecoderMadeEndsABrokenChain) {
  ASSERT_TRUE(initialize());
  struct Case {
    const char* name;
    bool whole_first;  // the stream's own whole key frame decoded first
    int idr_header;    // the IDR slice after each P picture: first_mb_in_slice 0 (0xb8) or 1 (0x4e); 0: none
  };
  const Case cases[] = {
      {"P pictures that move it, ending with an IDR slice that starts a picture", true, 0xb8},
      {"P pictures that move it, ending with an IDR slice that joins theirs", true, 0x4e},
      {"P pictures that move it, nothing after them", true, 0},
      {"a partial key frame first in the stream", false, 0},
      {"a partial key frame first in the stream, then P pictures ending with an IDR slice", false, 0xb8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H264Stream whole{.width = 320, .height = 240};
    H264Stream part{.width = 320, .height = 240, .coded_macroblocks = 1};
    expect_broken_until_whole_key(whole, c.whole_first, 6, [&](int i) {
      // Pictures that move the key frame a pixel to and fro, so what its missing macroblocks held moves too.
      std::vector<std::uint8_t> au = i == 0 ? part.key() : part.shift(i % 2 ? 1 : -1);
      if (i > 0 && c.idr_header) {
        au.insert(au.end(), {0, 0, 0, 1, 0x65, static_cast<std::uint8_t>(c.idr_header)});
        au.insert(au.end(), 22, 0x5a);
      }
      return std::pair{au, i == 0 || c.idr_header != 0};
    });
  }
}

// FFmpeg marks a key frame in `flags` from libavutil 58.29 (FFmpeg 6.1) on, and only in `key_frame`
// before (FFmpeg 5.1 has no AV_FRAME_FLAG_KEY): the IDR check reads the mark where the FFmpeg it is
// built with puts it, on a frame marked only that way, and takes no other flag for it. FFmpeg's own marks
// then clear the gate: its IDR picture is shown, and only it counts as a key frame decoded.
TEST(H264Decoder, TheKeyFrameMarkIsReadWhereThisFFmpegPutsIt) {
  ASSERT_TRUE(initialize());
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
  ASSERT_TRUE(frame);
#ifdef AV_FRAME_FLAG_KEY
  frame->flags = 0;
  EXPECT_FALSE(is_key_frame(*frame));
  frame->flags = AV_FRAME_FLAG_KEY;
  EXPECT_TRUE(is_key_frame(*frame));
  frame->flags = ~AV_FRAME_FLAG_KEY;
  EXPECT_FALSE(is_key_frame(*frame));
#else
  // A new frame is a key frame until a decoder says otherwise.
  frame->key_frame = 0;
  EXPECT_FALSE(is_key_frame(*frame));
  frame->key_frame = 1;
  EXPECT_TRUE(is_key_frame(*frame));
  frame->key_frame = 0;
  frame->flags = ~0;
  EXPECT_FALSE(is_key_frame(*frame));
#endif

  H264Stream s{.width = 320, .height = 240};
  auto d = VideoDecoder::create(VideoCodec::h264);
  ASSERT_TRUE(d);
  for (int i = 0; i < 4; ++i) {
    auto r = (*d)->decode(unit_of(VideoCodec::h264, i == 0 ? s.key() : s.skip(), i == 0));
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_TRUE(*r) << "unit " << i;
  }
  EXPECT_EQ((*d)->stats().frames_decoded, 4u);
  EXPECT_EQ((*d)->stats().key_frames_decoded, 1u);
}

// A recovery point is no IDR picture: FFmpeg hands out the whole I picture after one as a key frame,
// while the partial IDR picture before it stays among the references of what follows. Nothing from the
// recovery point on is shown, the I picture included, until an IDR picture FFmpeg made whole; the same
// holds after a whole stream broke. Pictures that move what they refer to, so no mark stays where it was.
TEST(H264Decoder, ARecoveryPointDoesNotEndABrokenChain) {
  ASSERT_TRUE(initialize());
  for (bool whole_first : {false, true}) {
    SCOPED_TRACE(whole_first ? "after a whole key frame" : "first in the stream");
    H264Stream whole{.width = 320, .height = 240, .refs = 2};
    H264Stream part{.width = 320, .height = 240, .refs = 2, .coded_macroblocks = 1};
    expect_broken_until_whole_key(whole, whole_first, 8, [&](int i) {
      return std::pair{i == 0 ? part.key() : i == 1 ? part.recovery_point() : part.shift(i % 2 ? 1 : -1), i <= 1};
    });
  }
}

// Whether a picture is shown is judged in decoding order, not in the order FFmpeg hands the pictures out:
// with one picture held back for reordering, a P picture that refers to a partial one but comes before
// it in output order is handed out first, and is still not shown. So is nothing after the partial one
// until a whole IDR picture; the pictures before it are.
TEST(H264Decoder, APictureHandedOutAheadOfAPartialOneItRefersToIsNotShown) {
  ASSERT_TRUE(initialize());
  H264Stream s{.width = 320, .height = 240, .refs = 2, .num_reorder_frames = 1, .max_dec_frame_buffering = 2,
               .poc_type = 0};
  auto d = VideoDecoder::create(VideoCodec::h264);
  ASSERT_TRUE(d);
  struct Step {
    int poc;
    int kind;  // 0: whole IDR, 1: P of skipped macroblocks, 2: P that codes one macroblock, 3: P that moves
  };
  // Decoding order; output order follows the counts: 0, 2, 4, 8 (held back), then 6, which refers to 8.
  const Step steps[] = {{0, 0}, {4, 1}, {8, 2}, {6, 3}, {12, 3}, {10, 3}, {14, 1}};
  std::vector<std::uint32_t> shown;
  for (std::uint32_t i = 0; i < std::size(steps); ++i) {
    s.poc = steps[i].poc;
    const auto au = steps[i].kind == 0 ? s.key() : steps[i].kind == 1 ? s.skip() : steps[i].kind == 2 ? s.skip_part(1) : s.shift(1);
    EncodedUnit u = unit_of(VideoCodec::h264, au, steps[i].kind == 0);
    u.rtp_timestamp = static_cast<std::uint32_t>(steps[i].poc);
    auto r = (*d)->decode(u);
    if (!r) {
      EXPECT_FALSE(is_over_limits(r.error())) << r.error().chain();
    } else if (*r) {
      shown.push_back((*r)->rtp_timestamp);
    }
  }
  // A picture comes out one unit late: the key frame as the unit at 4 is decoded, the picture at 4 with
  // the one at 8, which is then held back. The one at 6 comes out first, and is not shown.
  EXPECT_EQ(shown, (std::vector<std::uint32_t>{4, 8}));
  H264Stream again = s;
  int after = 0;
  for (int i = 0; i < 5; ++i) {
    again.poc = 2 * i;
    auto r = (*d)->decode(unit_of(VideoCodec::h264, i == 0 ? again.key() : again.skip(), i == 0));
    if (r && *r) ++after;
  }
  EXPECT_GE(after, 3) << "the stream did not go on from a whole key frame";
}

}  // namespace
}  // namespace zelk::rtc
