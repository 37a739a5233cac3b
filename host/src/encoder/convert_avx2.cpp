// AVX2 kernel for the common case of no scaling: two source rows in, two luma rows and one chroma row
// out (Cb and Cr apart, or interleaved as NV12 pairs), 32 pixels per step, with the same integer
// formulas (and so the same bytes) as the portable code. Compiled with -mavx2; only called after the
// processor has been checked for AVX2.
#include "encoder/convert_bands.hpp"
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace zelk::encoder::detail {

namespace {

// Luma of two registers of 8 pixels as 16 uint16 in the order [a 0..3, b 0..3 | a 4..7, b 4..7].
// maddubs multiplies unsigned bytes by signed ones and 129 does not fit a signed byte, so the pixels
// become the signed operand (each byte less 128) and the weights the unsigned one. The bias puts back
// 128·(25 + 129 + 66) and adds the rounding 128 and the offset 16·256; the true sum (at most 60452)
// fits an unsigned 16-bit lane, so a lane that wraps on the way still ends right.
inline __m256i luma16(__m256i a, __m256i b) {
  const __m256i weights = _mm256_set1_epi32(0x00428119);  // B 25, G 129, R 66, A 0
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i ma = _mm256_maddubs_epi16(weights, _mm256_xor_si256(a, flip));
  const __m256i mb = _mm256_maddubs_epi16(weights, _mm256_xor_si256(b, flip));
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(ma, mb), _mm256_set1_epi16(0x7e80)), 8);
}

// The 16-bit channel sums B G R A of the 2x2 blocks of 8 pixels of two rows, blocks [0, 1 | 2, 3]:
// the two pixels of a block's row side by side and added, then the two rows added.
inline __m256i block_sums(__m256i r0, __m256i r1) {
  const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,
                                         0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i ones = _mm256_set1_epi8(1);
  return _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(r0, pairs), ones),
                          _mm256_maddubs_epi16(_mm256_shuffle_epi8(r1, pairs), ones));
}

// Luma of 32 pixels of one row, stored in order.
inline void luma_row32(__m256i a, __m256i b, __m256i c, __m256i d, std::uint8_t* y) {
  // Dwords of 4 luma bytes: [0-3, 8-11, 16-19, 24-27 | 4-7, 12-15, 20-23, 28-31].
  const __m256i y8 = _mm256_packus_epi16(luma16(a, b), luma16(c, d));
  const __m256i ordered = _mm256_permutevar8x32_epi32(y8, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(y), ordered);
}

// The 2x2 block averages of 16 pixels of two rows as B G R A bytes, blocks [0, 1, 4, 5 | 2, 3, 6, 7].
inline __m256i block_averages(__m256i a0, __m256i b0, __m256i a1, __m256i b1) {
  return _mm256_packus_epi16(_mm256_srli_epi16(block_sums(a0, a1), 2), _mm256_srli_epi16(block_sums(b0, b1), 2));
}

// U or V of 16 blocks as uint16 from the averages of blocks 0..7 and 8..15, in the order
// [0 1 4 5 8 9 12 13 | 2 3 6 7 10 11 14 15]. The weighted sums lie within ±28560; adding 128·256
// before the logical shift gives the arithmetic shift's result plus 128.
inline __m256i chroma16(__m256i avg_lo, __m256i avg_hi, __m256i weights) {
  const __m256i sums = _mm256_hadd_epi16(_mm256_maddubs_epi16(avg_lo, weights), _mm256_maddubs_epi16(avg_hi, weights));
  return _mm256_srli_epi16(_mm256_add_epi16(sums, _mm256_set1_epi16(static_cast<short>(0x8080))), 8);
}

template <bool Interleaved>
inline __attribute__((always_inline)) std::uint32_t convert_pair(const std::uint8_t* row0, const std::uint8_t* row1,
                                                                  std::uint32_t dw, std::uint8_t* y0, std::uint8_t* y1,
                                                                  std::uint8_t* u, std::uint8_t* v) {
  // U and V weights of B G R A as signed bytes; the 2x2 averages are the unsigned operand.
  const __m256i cu = _mm256_set1_epi32(0x00dab670);  // 112, -74, -38, 0
  const __m256i cv = _mm256_set1_epi32(0x0070a2ee);  // -18, -94, 112, 0
  // Within each lane, from [0 1 4 5 8 9 12 13 2 3 6 7 10 11 14 15] to 0..15.
  const __m256i chroma_order = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,
                                                0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  auto load = [](const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); };
  std::uint32_t x = 0;
  for (; x + 32 <= dw; x += 32) {
    const std::uint8_t* p0 = row0 + 4 * std::size_t{x};
    const std::uint8_t* p1 = row1 + 4 * std::size_t{x};
    const __m256i a0 = load(p0), b0 = load(p0 + 32), c0 = load(p0 + 64), d0 = load(p0 + 96);
    const __m256i a1 = load(p1), b1 = load(p1 + 32), c1 = load(p1 + 64), d1 = load(p1 + 96);
    luma_row32(a0, b0, c0, d0, y0 + x);
    luma_row32(a1, b1, c1, d1, y1 + x);

    const __m256i avg_lo = block_averages(a0, b0, a1, b1), avg_hi = block_averages(c0, d0, c1, d1);
    // [U 0 1 4 5 8 9 12 13, V 0 1 4 5 8 9 12 13 | U 2 3 6 7 10 11 14 15, V ...], then U in the low lane
    // and V in the high one, each in order.
    const __m256i uv = _mm256_packus_epi16(chroma16(avg_lo, avg_hi, cu), chroma16(avg_lo, avg_hi, cv));
    const __m256i planes = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(uv, _MM_SHUFFLE(3, 1, 2, 0)), chroma_order);
    const __m128i us = _mm256_castsi256_si128(planes), vs = _mm256_extracti128_si256(planes, 1);
    if constexpr (Interleaved) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x), _mm_unpacklo_epi8(us, vs));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x + 16), _mm_unpackhi_epi8(us, vs));
    } else {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), us);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), vs);
    }
  }
  return x;
}


}  // namespace

// Converts `pairs` row pairs of `src` (rows `src_stride` bytes apart) into the luma rows of `y`
// (`y_stride` apart) and the chroma rows of `u` and `v` (`chroma_stride` apart; `v` unused when
// `interleaved`, the pairs going to `u`), the first `width` columns of each as far as whole steps go;
// returns the columns done, a multiple of 32. One call a band keeps the constants in registers.
std::uint32_t convert_pairs_avx2(const std::uint8_t* src, std::size_t src_stride, std::uint32_t pairs,
                                 std::uint32_t width, std::uint8_t* y, std::size_t y_stride, std::uint8_t* u,
                                 std::uint8_t* v, std::size_t chroma_stride, bool interleaved) {
  return interleaved ? convert_pairs<convert_pair<true>>(src, src_stride, pairs, width, y, y_stride, u, v, chroma_stride)
                     : convert_pairs<convert_pair<false>>(src, src_stride, pairs, width, y, y_stride, u, v, chroma_stride);
}

}  // namespace zelk::encoder::detail
