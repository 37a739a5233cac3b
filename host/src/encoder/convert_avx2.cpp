// AVX2 kernel for the common case of no scaling: two source rows in, two luma rows and one chroma row
// out, 16 pixels per step, with the same integer formulas (and so the same bytes) as the portable code.
// Compiled with -mavx2; only called after the processor has been checked for AVX2.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace zelk::encoder::detail {

namespace {

// Luma of 8 pixels (one 32-byte load) as eight int32 in pixel order. maddubs multiplies unsigned bytes
// by signed ones; 129 does not fit, so G is weighted 64 + 65 in two passes whose pair sums stay below
// 2^15. The full sum (at most 56228) is exact in an unsigned 16-bit lane.
inline __m256i luma8(__m256i px) {
  const __m256i c1 = _mm256_set1_epi32(0x00420019 | (64 << 8));  // B*25 + G*64, R*66 + A*0
  const __m256i c2 = _mm256_set1_epi32(65 << 8);                  // G*65
  const __m256i m = _mm256_add_epi16(_mm256_maddubs_epi16(px, c1), _mm256_maddubs_epi16(px, c2));
  const __m256i s = _mm256_add_epi16(_mm256_add_epi16(m, _mm256_srli_epi32(m, 16)), _mm256_set1_epi16(128));
  return _mm256_add_epi32(_mm256_srli_epi32(_mm256_slli_epi32(s, 16), 24), _mm256_set1_epi32(16));
}

// The 2x2 channel averages of 8 pixels of two rows: four blocks as 16-bit B G R A, lane order
// [block 0, block 1 | block 2, block 3].
inline __m256i block_avg(__m256i a, __m256i b, __m256i zero) {
  const __m256i lo = _mm256_add_epi16(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(b, zero));
  const __m256i hi = _mm256_add_epi16(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(b, zero));
  // Add each pixel to its neighbour (swap the 64-bit halves of every 128-bit lane).
  const __m256i lo2 = _mm256_add_epi16(lo, _mm256_shuffle_epi32(lo, _MM_SHUFFLE(1, 0, 3, 2)));
  const __m256i hi2 = _mm256_add_epi16(hi, _mm256_shuffle_epi32(hi, _MM_SHUFFLE(1, 0, 3, 2)));
  return _mm256_srli_epi16(_mm256_unpacklo_epi64(lo2, hi2), 2);
}

inline __m256i chroma(__m256i avg_a, __m256i avg_b, __m256i coeff) {
  // [blocks 0..1 of a, blocks 0..1 of b | blocks 2..3 of a, blocks 2..3 of b]
  const __m256i s = _mm256_hadd_epi32(_mm256_madd_epi16(avg_a, coeff), _mm256_madd_epi16(avg_b, coeff));
  return _mm256_add_epi32(_mm256_srai_epi32(_mm256_add_epi32(s, _mm256_set1_epi32(128)), 8), _mm256_set1_epi32(128));
}

}  // namespace

std::uint32_t convert_pair_avx2(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t dw,
                                std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i cu = _mm256_setr_epi16(112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0);
  const __m256i cv = _mm256_setr_epi16(-18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  std::uint32_t x = 0;
  for (; x + 16 <= dw; x += 16) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row0 + 4 * std::size_t{x}));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row0 + 4 * std::size_t{x} + 32));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row1 + 4 * std::size_t{x}));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row1 + 4 * std::size_t{x} + 32));
    for (int r = 0; r < 2; ++r) {
      const __m256i pa = r ? a1 : a0, pb = r ? b1 : b0;
      // packs: [a 0..3, b 0..3 | a 4..7, b 4..7], then dwords {a0-3, b0-3, .., ..} | {a4-7, b4-7, ..}
      const __m256i y16 = _mm256_packs_epi32(luma8(pa), luma8(pb));
      const __m256i y8 = _mm256_packus_epi16(y16, y16);
      const __m256i ordered = _mm256_permutevar8x32_epi32(y8, order);
      _mm_storeu_si128(reinterpret_cast<__m128i*>((r ? y1 : y0) + x), _mm256_castsi256_si128(ordered));
    }
    const __m256i avg_a = block_avg(a0, a1, zero);  // blocks 0..3
    const __m256i avg_b = block_avg(b0, b1, zero);  // blocks 4..7
    // chroma(): [0, 1, 4, 5 | 2, 3, 6, 7] as int32
    const __m256i u32 = chroma(avg_a, avg_b, cu);
    const __m256i v32 = chroma(avg_a, avg_b, cv);
    const __m256i uv16 = _mm256_packs_epi32(u32, v32);  // [u0 u1 u4 u5 v0 v1 v4 v5 | u2 u3 u6 u7 v2 v3 v6 v7]
    const __m256i uv8 = _mm256_packus_epi16(uv16, uv16);
    // low 8 bytes of each lane: u0 u1 u4 u5 v0 v1 v4 v5 | u2 u3 u6 u7 v2 v3 v6 v7
    const __m128i both = _mm_unpacklo_epi64(_mm256_castsi256_si128(uv8), _mm256_extracti128_si256(uv8, 1));
    const __m128i out = _mm_shuffle_epi8(both, _mm_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), out);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_srli_si128(out, 8));
  }
  return x;
}

}  // namespace zelk::encoder::detail
