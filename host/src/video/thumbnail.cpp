#include "video/thumbnail.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" {
#include <jpeglib.h>
}

namespace zelk::video {
namespace {

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

void on_jpeg_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->text);
  std::longjmp(err->jump, 1);
}

// Plain C state only between setjmp and longjmp, so no destructor is skipped.
bool encode_jpeg(const std::uint8_t* rgb, std::uint32_t tw, std::uint32_t th, unsigned char** out,
                 unsigned long* out_size, JpegError& err) {
  jpeg_compress_struct cinfo;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = on_jpeg_error;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, out_size);
  cinfo.image_width = static_cast<JDIMENSION>(static_cast<std::uint16_t>(tw));
  cinfo.image_height = static_cast<JDIMENSION>(static_cast<std::uint16_t>(th));
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);  // JFIF, YCbCr with 2x2 luma sampling (4:2:0)
  jpeg_set_quality(&cinfo, 72, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb + std::size_t{cinfo.next_scanline} * tw * 3);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

std::uint32_t thumbnail_factor(std::uint32_t w) { return w <= 480 ? 1 : (w + 479) / 480; }

Result<std::vector<std::uint8_t>> make_thumbnail(std::span<const std::uint8_t> src, std::uint32_t w,
                                                 std::uint32_t h, std::uint32_t f) {
  if (w == 0 || h == 0 || f == 0 || src.size() < std::size_t{w} * h * 4) return Error("geçersiz kare");
  if (f > std::min(w, h)) return Error("kare çok küçük");
  const std::uint32_t tw = w / f, th = h / f;
  std::vector<std::uint8_t> rgb(std::size_t{tw} * th * 3);
  const std::uint32_t area = f * f;
  std::vector<std::uint32_t> sums(std::size_t{tw} * 3);
  for (std::uint32_t ty = 0; ty < th; ++ty) {
    std::fill(sums.begin(), sums.end(), 0);
    for (std::uint32_t dy = 0; dy < f; ++dy) {
      const std::uint8_t* row = src.data() + (std::size_t{ty} * f + dy) * w * 4;
      for (std::uint32_t tx = 0; tx < tw; ++tx) {
        const std::uint8_t* p = row + std::size_t{tx} * f * 4;
        for (std::uint32_t dx = 0; dx < f; ++dx, p += 4) {
          sums[3 * tx] += p[2];
          sums[3 * tx + 1] += p[1];
          sums[3 * tx + 2] += p[0];
        }
      }
    }
    for (std::size_t i = 0; i < sums.size(); ++i) rgb[std::size_t{ty} * tw * 3 + i] = static_cast<std::uint8_t>(sums[i] / area);
  }
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  JpegError err{};
  const bool ok = encode_jpeg(rgb.data(), tw, th, &out, &out_size, err);
  std::vector<std::uint8_t> jpeg;
  if (ok) jpeg.assign(out, out + out_size);
  std::free(out);
  if (!ok) return Error(err.text);
  return jpeg;
}

}  // namespace zelk::video
