// AVX-512 kernel for the common case of no scaling, like the AVX2 one but 64 pixels per step. VNNI's
// dot product gives a pixel's (or a block's) weighted sum plus its bias in one instruction, leaving the
// result in the second byte of a 32-bit lane; VBMI's byte permutes then gather those bytes in order,
// where the AVX2 kernel needs horizontal adds, shifts, packs and lane fix-ups. Same integer formulas,
// same bytes. Compiled with AVX-512BW, VBMI and VNNI; only called after the processor has been checked
// for all three.
#include "encoder/convert_bands.hpp"
#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace zelk::encoder::detail {

namespace {

using ByteIndex = std::array<std::uint8_t, 64>;

// Byte 1 of the 32 dwords of two registers (the first, then the second from 64 on), in order.
constexpr ByteIndex second_bytes() {
  ByteIndex idx{};
  for (int j = 0; j < 64; ++j) idx[j] = static_cast<std::uint8_t>((j % 32 < 16 ? 0 : 64) + 4 * (j % 16) + 1);
  return idx;
}

// The chroma dwords of a register hold, per 128-bit lane L, blocks 2L, 2L+1, 8+2L and 9+2L (of its 16);
// the second register the next 16 blocks. Byte 1 of each, in block order.
constexpr ByteIndex chroma_bytes() {
  ByteIndex idx{};
  for (int j = 0; j < 64; ++j) {
    const int block = j % 32, in_reg = block % 16;
    const int lane = (in_reg % 8) / 2, slot = (in_reg < 8 ? 0 : 2) + in_reg % 2;
    idx[j] = static_cast<std::uint8_t>((block < 16 ? 0 : 64) + 4 * (4 * lane + slot) + 1);
  }
  return idx;
}

// 32 U bytes (first register) and 32 V bytes (second) as NV12 pairs.
constexpr ByteIndex pair_bytes() {
  ByteIndex idx{};
  for (int j = 0; j < 64; ++j) idx[j] = static_cast<std::uint8_t>((j % 2 ? 64 : 0) + j / 2);
  return idx;
}

alignas(64) constexpr ByteIndex kLumaBytes = second_bytes();
alignas(64) constexpr ByteIndex kChromaBytes = chroma_bytes();
alignas(64) constexpr ByteIndex kPairBytes = pair_bytes();

inline __m512i load_index(const ByteIndex& idx) { return _mm512_load_si512(idx.data()); }

// Luma of 16 pixels, each in byte 1 of its 32-bit lane. The pixels become the signed operand (each
// byte less 128) as 129 does not fit a signed byte; the bias puts back 128·(25 + 129 + 66) and adds the
// rounding 128 and the offset 16·256. The lane stays within 4224..60324, so byte 1 is the whole result.
inline __m512i luma32(__m512i px) {
  const __m512i weights = _mm512_set1_epi32(0x00428119);  // B 25, G 129, R 66, A 0
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  const __m512i bias = _mm512_set1_epi32(128 * 220 + 128 + 16 * 256);
  return _mm512_dpbusd_epi32(bias, weights, _mm512_xor_si512(px, flip));
}

// Luma of 64 pixels of one row, stored in order.
inline void luma_row64(__m512i a, __m512i b, __m512i c, __m512i d, __m512i index, std::uint8_t* y) {
  const __m512i ab = _mm512_permutex2var_epi8(luma32(a), index, luma32(b));
  const __m512i cd = _mm512_permutex2var_epi8(luma32(c), index, luma32(d));
  _mm512_storeu_si512(y, _mm512_inserti64x4(ab, _mm512_castsi512_si256(cd), 1));
}

// The B G R A averages (16-bit) of the 2x2 blocks of 16 pixels of two rows; 128-bit lane L holds
// blocks 2L and 2L+1.
inline __m512i block_averages16(__m512i r0, __m512i r1) {
  const __m512i pairs = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15));
  const __m512i ones = _mm512_set1_epi8(1);
  const __m512i sums = _mm512_add_epi16(_mm512_maddubs_epi16(_mm512_shuffle_epi8(r0, pairs), ones),
                                        _mm512_maddubs_epi16(_mm512_shuffle_epi8(r1, pairs), ones));
  return _mm512_srli_epi16(sums, 2);
}

// U or V of the 16 blocks of `avg` (B G R A bytes), each in byte 1 of its 32-bit lane. The weighted
// sums lie within ±28560; the bias 128 + 128·256 gives the arithmetic shift's result plus 128.
inline __m512i chroma32(__m512i avg, __m512i weights) {
  return _mm512_dpbusd_epi32(_mm512_set1_epi32(0x8080), avg, weights);
}

template <bool Interleaved>
inline __attribute__((always_inline)) std::uint32_t convert_pair(const std::uint8_t* row0, const std::uint8_t* row1,
                                                                  std::uint32_t dw, std::uint8_t* y0, std::uint8_t* y1,
                                                                  std::uint8_t* u, std::uint8_t* v) {
  const __m512i cu = _mm512_set1_epi32(0x00dab670);  // B 112, G -74, R -38, A 0
  const __m512i cv = _mm512_set1_epi32(0x0070a2ee);  // B -18, G -94, R 112, A 0
  const __m512i luma_index = load_index(kLumaBytes), chroma_index = load_index(kChromaBytes);
  auto step = [&](std::uint32_t x) {
    const std::uint8_t* p0 = row0 + 4 * std::size_t{x};
    const std::uint8_t* p1 = row1 + 4 * std::size_t{x};
    const __m512i a0 = _mm512_loadu_si512(p0), b0 = _mm512_loadu_si512(p0 + 64), c0 = _mm512_loadu_si512(p0 + 128),
                  d0 = _mm512_loadu_si512(p0 + 192);
    const __m512i a1 = _mm512_loadu_si512(p1), b1 = _mm512_loadu_si512(p1 + 64), c1 = _mm512_loadu_si512(p1 + 128),
                  d1 = _mm512_loadu_si512(p1 + 192);
    luma_row64(a0, b0, c0, d0, luma_index, y0 + x);
    luma_row64(a1, b1, c1, d1, luma_index, y1 + x);

    // Lane L: blocks [2L, 2L+1, 8+2L, 9+2L] of the first 32 pixels, then of the last 32.
    const __m512i avg_lo = _mm512_packus_epi16(block_averages16(a0, a1), block_averages16(b0, b1));
    const __m512i avg_hi = _mm512_packus_epi16(block_averages16(c0, c1), block_averages16(d0, d1));
    const __m512i us = _mm512_permutex2var_epi8(chroma32(avg_lo, cu), chroma_index, chroma32(avg_hi, cu));
    const __m512i vs = _mm512_permutex2var_epi8(chroma32(avg_lo, cv), chroma_index, chroma32(avg_hi, cv));
    if constexpr (Interleaved) {
      _mm512_storeu_si512(u + x, _mm512_permutex2var_epi8(us, load_index(kPairBytes), vs));
    } else {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(u + x / 2), _mm512_castsi512_si256(us));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + x / 2), _mm512_castsi512_si256(vs));
    }
  };
  // A 64-byte store that straddles two cache lines costs about twice one that does not. When the luma
  // row does not start on a line, the first step is done unaligned and the next ones start on a line,
  // overlapping it; the overlap (and a last step moved back to end on `end`) is written twice with the
  // same bytes. An odd lead would split the 2x2 blocks: those rows go on unaligned.
  const std::uint32_t end = dw / 64 * 64;
  const auto lead = static_cast<std::uint32_t>((64 - reinterpret_cast<std::uintptr_t>(y0) % 64) % 64);
  if (lead == 0 || lead % 2 != 0 || end < 128) {
    for (std::uint32_t x = 0; x < end; x += 64) step(x);
    return end;
  }
  step(0);
  std::uint32_t x = lead;
  for (; x < end && x + 64 <= dw; x += 64) step(x);
  if (x < end) step(end - 64);
  return end;
}


}  // namespace

// Converts `pairs` row pairs of `src` (rows `src_stride` bytes apart) into the luma rows of `y`
// (`y_stride` apart) and the chroma rows of `u` and `v` (`chroma_stride` apart; `v` unused when
// `interleaved`, the pairs going to `u`), the first `width` columns of each as far as whole steps go;
// returns the columns done, the width rounded down to a multiple of 64. One call a band keeps the
// constants in registers.
std::uint32_t convert_pairs_avx512(const std::uint8_t* src, std::size_t src_stride, std::uint32_t pairs,
                                  std::uint32_t width, std::uint8_t* y, std::size_t y_stride, std::uint8_t* u,
                                  std::uint8_t* v, std::size_t chroma_stride, bool interleaved) {
  return interleaved ? convert_pairs<convert_pair<true>>(src, src_stride, pairs, width, y, y_stride, u, v, chroma_stride)
                     : convert_pairs<convert_pair<false>>(src, src_stride, pairs, width, y, y_stride, u, v, chroma_stride);
}

}  // namespace zelk::encoder::detail
