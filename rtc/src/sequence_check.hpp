#pragma once
// What a stream's sequence headers declare about its pictures, read before the codec sees them. The
// codecs allocate for a sequence as soon as they read its header, so its size is judged here first, in
// the chroma format and bit depth it declares, and a format the viewer cannot show is refused there too
// rather than after a picture has been decoded into it.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The parsers' API is marked unstable; only their header parsing is used.
#define GST_USE_UNSTABLE_API 1
#include <gst/codecparsers/gstav1parser.h>
#include <gst/codecparsers/gsth264parser.h>

#include "zelk/error.hpp"
#include "zelk/rtc/decoder.hpp"

namespace zelk::rtc {

enum class ChromaFormat { yuv400, yuv420, yuv422, yuv444 };

// The pictures of one sequence as the decoder holds them.
struct SequenceFormat {
  std::uint64_t width = 0, height = 0;
  ChromaFormat chroma = ChromaFormat::yuv420;
  int luma_bits = 8, chroma_bits = 8;
  // Alive at once: references, those held back for reordering, the one being decoded, the one handed out.
  std::uint64_t pictures = 1;
  // What the codec keeps beside the samples: tables for each picture it holds (motion vectors, block
  // types), and once for the sequence (its per-row and per-block state).
  std::uint64_t side_bytes = 0;
  std::uint64_t shared_bytes = 0;
};

// One picture's bytes: a sample of more than 8 bits takes two.
std::uint64_t picture_bytes(const SequenceFormat& f);
inline std::uint64_t sequence_bytes(const SequenceFormat& f) { return picture_bytes(f) * f.pictures; }
// "4:2:0 8-bit", "4:4:4 14-bit", "4:2:0 8/10-bit" (luma/chroma).
std::string to_string(const SequenceFormat& f);

// The tables each codec keeps at `f`'s size: FFmpeg's H.264 decoder 141 bytes a macroblock for each
// picture (motion vectors and reference indices of both lists, block types, quantisers) and about 80
// once; dav1d a quarter of a byte a pixel for each picture (motion-vector field, segment map) and about
// one byte a pixel once.
void add_h264_tables(SequenceFormat& f);
void add_av1_tables(SequenceFormat& f);

// Refuses a sequence beyond `DecoderLimits` (`kPictureTooLarge`) or in a format the viewer cannot show
// (`kPictureNotShown`): it shows 8-bit 4:2:0, and 8-bit 4:0:0 with grey chroma. What `budget` says the
// caller holds of each picture is counted with the codec's own pictures and tables.
Status judge(const SequenceFormat& f, const PictureBudget& budget = {});

// One sequence parameter set of an H.264 unit: where its NAL unit lies in the unit, start code included;
// the id it is sent under, none when not even that can be read or it is past the 31 allowed; and the
// sequence it declares, or why it cannot be read.
struct H264SequenceSet {
  std::size_t begin = 0, end = 0;
  std::optional<unsigned> id;
  Result<SequenceFormat> format = Error();
};

// The sequence parameter sets of one H.264 unit, in order. The parser keeps those it reads, and only those.
std::vector<H264SequenceSet> h264_sequences(GstH264NalParser* parser, std::span<const std::uint8_t> unit);

// The sequences that one AV1 unit's headers declare, in order. An OBU the parser cannot take apart, or a
// header it cannot read, is a plain error (the unit is not decodable, not a refusal of the stream): the
// codec would otherwise be the only judge of it and of what follows it, so the unit never reaches it.
Result<std::vector<SequenceFormat>> av1_sequences(GstAV1Parser* parser, std::span<const std::uint8_t> unit);

// The verdict on the last H.264 sequence parameter set sent under each id: fit (or none sent yet), or why
// it was refused. A set stands for nothing until a picture refers to it, through its PPS.
using H264SetVerdicts = std::array<Status, 32>;

// Refuses a unit with a slice that refers to a refused sequence parameter set, with the verdict on that
// set; and a unit with a slice whose first macroblock lies outside the picture of its sequence (a plain
// error: the unit is not decodable, not a refusal of the stream), since FFmpeg starts a picture for
// such a slice before it checks where the slice begins and hands that picture out with nothing decoded
// in it and no mark of an error. The parser keeps the picture parameter sets it reads here.
Status h264_slices_fit(GstH264NalParser* parser, std::span<const std::uint8_t> unit, const H264SetVerdicts& verdicts);

// AV1 keeps up to eight reference pictures whatever the stream says, and decodes into a ninth.
inline constexpr std::uint64_t kAv1Pictures = 9;

}  // namespace zelk::rtc
