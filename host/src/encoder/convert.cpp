#include "encoder/convert.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <cstring>
#include <system_error>
#include <thread>

namespace zelk::encoder {
namespace {

// One destination row of scaled pixels, one channel per array in 16-bit lanes so the loops vectorise
// (every intermediate of the formulas fits: luma sums stay below 2^16, chroma sums within int16).
struct RowRgb {
  std::vector<std::uint16_t> r, g, b;
  explicit RowRgb(std::uint32_t n) : r(n), g(n), b(n) {}
};

// Per band: the vertical sums of the two source rows of the current destination row.
struct RowSums {
  std::vector<std::uint16_t> sum;
};

// Built for AVX2 as well as the x86-64 baseline; the loader picks the variant the processor runs.
#define ZELK_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))

ZELK_VECTOR_CLONES
void copy_row(const std::uint8_t* __restrict row, std::uint32_t dw, std::uint16_t* __restrict r,
              std::uint16_t* __restrict g, std::uint16_t* __restrict b) {
  for (std::size_t x = 0; x < dw; ++x) {
    b[x] = row[4 * x];
    g[x] = row[4 * x + 1];
    r[x] = row[4 * x + 2];
  }
}

// The two source rows summed byte by byte (contiguous, so it vectorises), then the columns picked.
ZELK_VECTOR_CLONES
void add_rows(const std::uint8_t* __restrict row0, const std::uint8_t* __restrict row1, std::size_t n,
              std::uint16_t* __restrict sum) {
  for (std::size_t i = 0; i < n; ++i) sum[i] = static_cast<std::uint16_t>(row0[i] + row1[i]);
}

void scale_row(const std::uint16_t* __restrict sum, const ColumnEntry* cols, std::uint32_t dw,
               std::uint16_t* __restrict r, std::uint16_t* __restrict g, std::uint16_t* __restrict b) {
  // The four 16-bit channel sums of a pixel move as one 64-bit word; no lane can carry into the next
  // (each sum of four bytes is at most 1020), so one add and one shift do all channels at once.
  constexpr std::uint64_t kLaneMask = 0x3fff3fff3fff3fffull;
  for (std::uint32_t x = 0; x < dw; ++x) {
    std::uint64_t p, q;
    std::memcpy(&p, sum + cols[x].off0, 8);
    std::memcpy(&q, sum + cols[x].off1, 8);
    const std::uint64_t v = ((p + q) >> 2) & kLaneMask;
    b[x] = static_cast<std::uint16_t>(v);
    g[x] = static_cast<std::uint16_t>(v >> 16);
    r[x] = static_cast<std::uint16_t>(v >> 32);
  }
}

void sample_row(const std::uint8_t* src, std::uint32_t w, std::uint32_t h, std::uint32_t dw,
                std::uint32_t dh, const ColumnEntry* cols, std::uint32_t i, RowRgb& out, RowSums& sums) {
  if (w == dw && h == dh) {
    copy_row(src + std::size_t{i} * w * 4, dw, out.r.data(), out.g.data(), out.b.data());
    return;
  }
  const std::uint64_t y0 = std::uint64_t{i} * h / dh;
  const std::uint64_t y1 = std::min<std::uint64_t>((2 * std::uint64_t{i} + 1) * h / (2 * std::uint64_t{dh}), h - 1);
  sums.sum.resize(std::size_t{w} * 4);
  add_rows(src + y0 * w * 4, src + y1 * w * 4, sums.sum.size(), sums.sum.data());
  scale_row(sums.sum.data(), cols, dw, out.r.data(), out.g.data(), out.b.data());
}

ZELK_VECTOR_CLONES
void luma_row(const std::uint16_t* __restrict r, const std::uint16_t* __restrict g, const std::uint16_t* __restrict b,
              std::uint32_t dw, std::uint8_t* __restrict y) {
  for (std::uint32_t x = 0; x < dw; ++x)
    y[x] = static_cast<std::uint8_t>((static_cast<std::uint16_t>(66 * r[x] + 129 * g[x] + 25 * b[x] + 128) >> 8) + 16);
}

// Chroma pairs land at u[k·step] and v[k·step]: step 1 for I420 planes, 2 for NV12 pairs.
template <std::size_t Step>
__attribute__((always_inline)) inline void chroma_row_body(
    const std::uint16_t* __restrict pr, const std::uint16_t* __restrict pg, const std::uint16_t* __restrict pb,
    const std::uint16_t* __restrict cr, const std::uint16_t* __restrict cg, const std::uint16_t* __restrict cb,
    std::uint32_t dw, std::uint8_t* __restrict u, std::uint8_t* __restrict v) {
  for (std::uint32_t k = 0; k < dw / 2; ++k) {
    const std::uint32_t x = 2 * k;
    const auto r = static_cast<std::int16_t>((pr[x] + pr[x + 1] + cr[x] + cr[x + 1]) >> 2);
    const auto g = static_cast<std::int16_t>((pg[x] + pg[x + 1] + cg[x] + cg[x + 1]) >> 2);
    const auto b = static_cast<std::int16_t>((pb[x] + pb[x + 1] + cb[x] + cb[x + 1]) >> 2);
    // Arithmetic shifts: the sums can be negative and must round towards minus infinity.
    u[Step * k] = static_cast<std::uint8_t>((static_cast<std::int16_t>(-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
    v[Step * k] = static_cast<std::uint8_t>((static_cast<std::int16_t>(112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
  }
}

ZELK_VECTOR_CLONES
void chroma_row_planar(const std::uint16_t* pr, const std::uint16_t* pg, const std::uint16_t* pb, const std::uint16_t* cr,
                       const std::uint16_t* cg, const std::uint16_t* cb, std::uint32_t dw, std::uint8_t* u,
                       std::uint8_t* v) {
  chroma_row_body<1>(pr, pg, pb, cr, cg, cb, dw, u, v);
}

ZELK_VECTOR_CLONES
void chroma_row_pairs(const std::uint16_t* pr, const std::uint16_t* pg, const std::uint16_t* pb, const std::uint16_t* cr,
                      const std::uint16_t* cg, const std::uint16_t* cb, std::uint32_t dw, std::uint8_t* uv) {
  chroma_row_body<2>(pr, pg, pb, cr, cg, cb, dw, uv, uv + 1);
}

// Where one band's rows go: its first luma row, and its chroma rows of `chroma_stride` bytes, Cb at
// u[k·step] and Cr at v[k·step] (NV12: v = u + 1, step 2). Chroma rows from `chroma_rows` on lie beyond
// the planes and are skipped.
struct BandTarget {
  std::uint8_t* y;
  std::uint8_t* u;
  std::uint8_t* v;
  std::size_t chroma_stride;
  std::size_t chroma_rows;
  bool interleaved;
};

ConvertKernel detect_kernel() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vnni"))
    return ConvertKernel::avx512;
  if (__builtin_cpu_supports("avx2")) return ConvertKernel::avx2;
  return ConvertKernel::portable;
}

std::atomic<ConvertKernel> g_kernel_limit{ConvertKernel::avx512};

ConvertKernel kernel_in_use() { return std::min(best_convert_kernel(), g_kernel_limit.load(std::memory_order_relaxed)); }

// Scalar tail of a row pair without scaling, from column x0 (even) on.
void convert_pair_tail(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t x0, std::uint32_t dw,
                       std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v, std::size_t step) {
  auto luma = [](const std::uint8_t* p) {
    return static_cast<std::uint8_t>(((66 * p[2] + 129 * p[1] + 25 * p[0] + 128) >> 8) + 16);
  };
  for (std::uint32_t x = x0; x < dw; ++x) {
    y0[x] = luma(row0 + 4 * std::size_t{x});
    y1[x] = luma(row1 + 4 * std::size_t{x});
  }
  for (std::uint32_t k = x0 / 2; k < dw / 2; ++k) {
    const std::uint8_t* a = row0 + 8 * std::size_t{k};
    const std::uint8_t* b = row1 + 8 * std::size_t{k};
    const int bb = (a[0] + a[4] + b[0] + b[4]) >> 2, g = (a[1] + a[5] + b[1] + b[5]) >> 2, r = (a[2] + a[6] + b[2] + b[6]) >> 2;
    u[step * k] = static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * bb + 128) >> 8) + 128);
    v[step * k] = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * bb + 128) >> 8) + 128);
  }
}

// Workers that live for the process and take bands of the current frame. The calling thread takes bands
// too and only waits for bands already being converted, so a frame never waits for a worker that the
// scheduler has not run yet, and a worker that could not be started costs nothing.
class BandPool {
 public:
  static BandPool& instance() {
    static BandPool* pool = new BandPool(default_band_count() - 1);  // never destroyed: workers run to exit
    return *pool;
  }

  void run(std::size_t bands, const std::function<void(std::size_t)>& fn) {
    std::unique_lock busy(run_mutex_, std::try_to_lock);
    if (!busy || workers_ == 0) {  // another frame is converting (a second session): do it here
      for (std::size_t k = 0; k < bands; ++k) fn(k);
      return;
    }
    Job job{&fn, bands};
    {
      std::lock_guard lock(mutex_);
      current_ = &job;
      ++generation_;
    }
    work_cv_.notify_all();
    take_bands(job);
    std::unique_lock lock(mutex_);
    current_ = nullptr;  // no worker joins from now on
    done_cv_.wait(lock, [&] { return job.active == 0; });
  }

 private:
  struct Job {
    const std::function<void(std::size_t)>* fn;
    std::size_t bands;
    std::atomic<std::size_t> next{0};
    int active = 0;  // workers inside take_bands, under mutex_
  };

  explicit BandPool(unsigned workers) {
    for (unsigned i = 0; i < workers; ++i) {
      try {
        std::thread([this] { work(); }).detach();
        ++workers_;
      } catch (const std::system_error&) {
        break;  // fewer workers; the calling thread converts what they would have
      }
    }
  }

  static void take_bands(Job& job) {
    for (std::size_t k; (k = job.next.fetch_add(1)) < job.bands;) (*job.fn)(k);
  }

  void work() {
    std::uint64_t seen = 0;
    for (;;) {
      Job* job;
      {
        std::unique_lock lock(mutex_);
        work_cv_.wait(lock, [&] { return generation_ != seen && current_; });
        seen = generation_;
        job = current_;
        ++job->active;
      }
      take_bands(*job);
      std::lock_guard lock(mutex_);
      if (--job->active == 0) done_cv_.notify_one();
    }
  }

  std::mutex run_mutex_;
  std::mutex mutex_;
  std::condition_variable work_cv_, done_cv_;
  Job* current_ = nullptr;
  std::uint64_t generation_ = 0;
  unsigned workers_ = 0;
};

}  // namespace

namespace detail {
std::uint32_t convert_pairs_avx512(const std::uint8_t* src, std::size_t src_stride, std::uint32_t pairs,
                                   std::uint32_t width, std::uint8_t* y, std::size_t y_stride, std::uint8_t* u,
                                   std::uint8_t* v, std::size_t chroma_stride, bool interleaved);
std::uint32_t convert_pairs_avx2(const std::uint8_t* src, std::size_t src_stride, std::uint32_t pairs,
                                 std::uint32_t width, std::uint8_t* y, std::size_t y_stride, std::uint8_t* u,
                                 std::uint8_t* v, std::size_t chroma_stride, bool interleaved);
}

namespace {

void convert_band(std::span<const std::uint8_t> src, std::uint32_t w, std::uint32_t h, std::uint32_t dw,
                  std::uint32_t dh, std::span<const ColumnEntry> cols, std::uint32_t first_row,
                  std::uint32_t end_row, const BandTarget& t) {
  const std::size_t step = t.interleaved ? 2 : 1;
  std::uint32_t i = first_row;
  const ConvertKernel kernel = kernel_in_use();
  if (w == dw && h == dh && kernel != ConvertKernel::portable) {
    // Row pairs straight from the source, a whole band at a time; a last single row (odd band) falls to
    // the portable code.
    const auto pairs = static_cast<std::uint32_t>(std::min<std::size_t>((end_row - first_row) / 2, t.chroma_rows));
    const std::size_t stride = std::size_t{w} * 4;
    const std::uint8_t* rows = src.data() + first_row * stride;
    std::uint32_t done = 0;
    if (kernel == ConvertKernel::avx512)
      done = detail::convert_pairs_avx512(rows, stride, pairs, dw, t.y, dw, t.u, t.v, t.chroma_stride, t.interleaved);
    // What is left of the rows in the AVX2 kernel's steps, then the last columns one by one.
    if (dw - done >= 32) {
      const std::size_t c = done / 2 * step;
      done += detail::convert_pairs_avx2(rows + 4 * std::size_t{done}, stride, pairs, dw - done, t.y + done, dw,
                                         t.u + c, t.v + c, t.chroma_stride, t.interleaved);
    }
    if (done < dw) {
      for (std::uint32_t p = 0; p < pairs; ++p) {
        const std::uint8_t* row0 = rows + 2 * std::size_t{p} * stride;
        std::uint8_t* y0 = t.y + 2 * std::size_t{p} * dw;
        convert_pair_tail(row0, row0 + stride, done, dw, y0, y0 + dw, t.u + p * t.chroma_stride,
                          t.v + p * t.chroma_stride, step);
      }
    }
    i = first_row + 2 * pairs;
  }
  if (i == end_row) return;
  RowRgb prev(dw), cur(dw);
  RowSums sums;
  for (; i < end_row; ++i) {
    const std::uint32_t rel = i - first_row;
    sample_row(src.data(), w, h, dw, dh, cols.data(), i, cur, sums);
    luma_row(cur.r.data(), cur.g.data(), cur.b.data(), dw, t.y + std::size_t{rel} * dw);
    if (rel % 2 == 1) {
      const std::size_t crow = (rel - 1) / 2;
      if (crow < t.chroma_rows) {
        if (t.interleaved)
          chroma_row_pairs(prev.r.data(), prev.g.data(), prev.b.data(), cur.r.data(), cur.g.data(), cur.b.data(), dw,
                           t.u + crow * t.chroma_stride);
        else
          chroma_row_planar(prev.r.data(), prev.g.data(), prev.b.data(), cur.r.data(), cur.g.data(), cur.b.data(), dw,
                            t.u + crow * t.chroma_stride, t.v + crow * t.chroma_stride);
      }
    }
    std::swap(prev, cur);
  }
}

}  // namespace

std::vector<ColumnEntry> build_column_table(std::uint32_t w, std::uint32_t dw) {
  std::vector<ColumnEntry> cols(dw);
  for (std::uint32_t x = 0; x < dw; ++x) {
    const std::uint64_t x0 = std::uint64_t{x} * w / dw;
    const std::uint64_t x1 =
        std::min<std::uint64_t>((2 * std::uint64_t{x} + 1) * w / (2 * std::uint64_t{dw}), w - 1);
    cols[x] = {static_cast<std::size_t>(4 * x0), static_cast<std::size_t>(4 * x1)};
  }
  return cols;
}

void convert_rows(std::span<const std::uint8_t> src, std::uint32_t w, std::uint32_t h, std::uint32_t dw,
                  std::uint32_t dh, std::span<const ColumnEntry> cols, std::uint32_t first_row,
                  std::uint32_t end_row, std::span<std::uint8_t> y_band, std::span<std::uint8_t> u_band,
                  std::span<std::uint8_t> v_band) {
  const std::size_t cw = dw / 2;
  const std::size_t rows = cw ? std::min(u_band.size(), v_band.size()) / cw : 0;
  convert_band(src, w, h, dw, dh, cols, first_row, end_row, {y_band.data(), u_band.data(), v_band.data(), cw, rows, false});
}

std::vector<std::uint32_t> band_bounds(std::uint32_t dh, unsigned n) {
  std::vector<std::uint32_t> bounds{0};
  if (dh < 64 || n <= 1) {
    bounds.push_back(dh);
    return bounds;
  }
  std::uint32_t b = (dh + n - 1) / n;
  b += b % 2;
  for (std::uint32_t start = b; start < dh; start += b) bounds.push_back(start);
  bounds.push_back(dh);
  return bounds;
}

ConvertKernel best_convert_kernel() {
  static const ConvertKernel best = detect_kernel();
  return best;
}

void limit_convert_kernel_for_tests(ConvertKernel kernel) { g_kernel_limit.store(kernel); }

unsigned default_band_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n, 1u, 8u);
}

void convert_frame(std::span<const std::uint8_t> src, std::uint32_t w, std::uint32_t h, const YuvPlanes& dst,
                   std::uint32_t dw, std::uint32_t dh, unsigned max_bands) {
  if (dw == 0 || dh == 0 || w == 0 || h == 0) return;
  const bool pairs = dst.layout == ChromaLayout::Nv12;
  // Bytes of one chroma row.
  const std::size_t stride = pairs ? std::size_t{dw} : dw / 2;
  const std::size_t chroma = stride * (dh / 2);
  if (src.size() < std::size_t{w} * h * 4 || dst.y.size() < std::size_t{dw} * dh || dst.u.size() < chroma ||
      (!pairs && dst.v.size() < chroma))
    return;
  // Without scaling no row samples through the table, and building it costs two divisions a column.
  const auto cols = w == dw && h == dh ? std::vector<ColumnEntry>{} : build_column_table(w, dw);
  const unsigned n = max_bands ? std::min(max_bands, 8u) : default_band_count();
  const auto bounds = band_bounds(dh, n);
  auto run_band = [&](std::size_t k) {
    const std::uint32_t a = bounds[k], e = bounds[k + 1];
    std::uint8_t* u = dst.u.data() + a / 2 * stride;
    std::uint8_t* v = pairs ? u + 1 : dst.v.data() + a / 2 * stride;
    convert_band(src, w, h, dw, dh, cols, a, e, {dst.y.data() + std::size_t{a} * dw, u, v, stride, (e - a) / 2, pairs});
  };
  const std::size_t bands = bounds.size() - 1;
  if (bands == 1) {
    run_band(0);
    return;
  }
  BandPool::instance().run(bands, run_band);
}

}  // namespace zelk::encoder
