// AVX-512 kernel for the common case of no scaling, like the AVX2 one but 64 pixels per step and with
// VNNI's dot products: one instruction gives a pixel's weighted sum plus its bias in a 32-bit lane,
// where the AVX2 kernel needs a multiply, a horizontal add and an add. Same integer formulas, same
// bytes. Compiled with AVX-512BW and VNNI; only called after the processor has been checked for both.
#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace zelk::encoder::detail {

namespace {

// Luma of 16 pixels, one per 32-bit lane in pixel order. The pixels become the signed operand (each
// byte less 128) as 129 does not fit a signed byte; the bias puts back 128·(25 + 129 + 66) and adds
// the rounding 128 and the offset 16·256.
inline __m512i luma32(__m512i px) {
  const __m512i weights = _mm512_set1_epi32(0x00428119);  // B 25, G 129, R 66, A 0
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  const __m512i bias = _mm512_set1_epi32(128 * 220 + 128 + 16 * 256);
  return _mm512_srli_epi32(_mm512_dpbusd_epi32(bias, weights, _mm512_xor_si512(px, flip)), 8);
}

// Dword k of the packed luma holds pixels 16·(k % 4) + 4·(k / 4) ...; this puts them in order.
inline __m512i luma_order() { return _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15); }

// Luma of 64 pixels of one row, stored in order.
inline void luma_row64(__m512i a, __m512i b, __m512i c, __m512i d, std::uint8_t* y) {
  const __m512i y8 = _mm512_packus_epi16(_mm512_packs_epi32(luma32(a), luma32(b)), _mm512_packs_epi32(luma32(c), luma32(d)));
  _mm512_storeu_si512(y, _mm512_permutexvar_epi32(luma_order(), y8));
}

// The 16-bit channel sums B G R A of the 2x2 blocks of 16 pixels of two rows, shifted down to the
// averages; 128-bit lane L holds blocks 2L and 2L+1.
inline __m512i block_averages16(__m512i r0, __m512i r1) {
  const __m512i pairs = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15));
  const __m512i ones = _mm512_set1_epi8(1);
  const __m512i sums = _mm512_add_epi16(_mm512_maddubs_epi16(_mm512_shuffle_epi8(r0, pairs), ones),
                                        _mm512_maddubs_epi16(_mm512_shuffle_epi8(r1, pairs), ones));
  return _mm512_srli_epi16(sums, 2);
}

// U or V of the 16 blocks of `avg` (B G R A bytes), one per 32-bit lane. The weighted sums lie within
// ±28560; adding 128 + 128·256 before the logical shift gives the arithmetic shift's result plus 128.
inline __m512i chroma32(__m512i avg, __m512i weights) {
  return _mm512_srli_epi32(_mm512_dpbusd_epi32(_mm512_set1_epi32(0x8080), avg, weights), 8);
}

// After the packing below, 16-bit word w holds the U (or V) of a pair of blocks: U pair P at word
// 8·(P % 4) + P / 4, V pair P four words further. The two orders wanted: all U then all V (I420),
// and per 128-bit lane k the U then the V of pairs 4k..4k+3, for the byte interleave of NV12.
constexpr int pair_word(int pair, bool is_v) { return 8 * (pair % 4) + pair / 4 + (is_v ? 4 : 0); }

constexpr std::array<std::uint16_t, 32> planar_words() {
  std::array<std::uint16_t, 32> w{};
  for (int o = 0; o < 32; ++o) w[o] = static_cast<std::uint16_t>(o < 16 ? pair_word(o, false) : pair_word(o - 16, true));
  return w;
}

constexpr std::array<std::uint16_t, 32> paired_words() {
  std::array<std::uint16_t, 32> w{};
  for (int o = 0; o < 32; ++o) {
    const int k = o / 8, r = o % 8;
    w[o] = static_cast<std::uint16_t>(r < 4 ? pair_word(4 * k + r, false) : pair_word(4 * k + r - 4, true));
  }
  return w;
}

alignas(64) constexpr std::array<std::uint16_t, 32> kPlanarWords = planar_words();
alignas(64) constexpr std::array<std::uint16_t, 32> kPairedWords = paired_words();

template <bool Interleaved>
std::uint32_t convert_pair(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t dw,
                           std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v) {
  const __m512i cu = _mm512_set1_epi32(0x00dab670);  // B 112, G -74, R -38, A 0
  const __m512i cv = _mm512_set1_epi32(0x0070a2ee);  // B -18, G -94, R 112, A 0
  const __m512i words = _mm512_load_si512(Interleaved ? kPairedWords.data() : kPlanarWords.data());
  // Within each lane: the 8 U bytes then the 8 V bytes, to U V pairs.
  const __m512i interleave = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15));
  std::uint32_t x = 0;
  for (; x + 64 <= dw; x += 64) {
    const std::uint8_t* p0 = row0 + 4 * std::size_t{x};
    const std::uint8_t* p1 = row1 + 4 * std::size_t{x};
    const __m512i a0 = _mm512_loadu_si512(p0), b0 = _mm512_loadu_si512(p0 + 64), c0 = _mm512_loadu_si512(p0 + 128),
                  d0 = _mm512_loadu_si512(p0 + 192);
    const __m512i a1 = _mm512_loadu_si512(p1), b1 = _mm512_loadu_si512(p1 + 64), c1 = _mm512_loadu_si512(p1 + 128),
                  d1 = _mm512_loadu_si512(p1 + 192);
    luma_row64(a0, b0, c0, d0, y0 + x);
    luma_row64(a1, b1, c1, d1, y1 + x);

    // Lane L: blocks [2L, 2L+1, 8+2L, 9+2L] of the first 32 pixels, then of the last 32.
    const __m512i avg_lo = _mm512_packus_epi16(block_averages16(a0, a1), block_averages16(b0, b1));
    const __m512i avg_hi = _mm512_packus_epi16(block_averages16(c0, c1), block_averages16(d0, d1));
    const __m512i us = _mm512_packs_epi32(chroma32(avg_lo, cu), chroma32(avg_hi, cu));
    const __m512i vs = _mm512_packs_epi32(chroma32(avg_lo, cv), chroma32(avg_hi, cv));
    const __m512i uv = _mm512_permutexvar_epi16(words, _mm512_packus_epi16(us, vs));
    if constexpr (Interleaved) {
      _mm512_storeu_si512(u + x, _mm512_shuffle_epi8(uv, interleave));
    } else {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(u + x / 2), _mm512_castsi512_si256(uv));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + x / 2), _mm512_extracti64x4_epi64(uv, 1));
    }
  }
  return x;
}

}  // namespace

// Returns the number of columns done (a multiple of 64); `v` is unused when `interleaved`, the pairs
// going to `u`.
std::uint32_t convert_pair_avx512(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t dw,
                                  std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v,
                                  bool interleaved) {
  return interleaved ? convert_pair<true>(row0, row1, dw, y0, y1, u, v)
                     : convert_pair<false>(row0, row1, dw, y0, y1, u, v);
}

}  // namespace zelk::encoder::detail
