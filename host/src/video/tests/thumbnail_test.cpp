#include "video/thumbnail.hpp"

#include <gtest/gtest.h>

#include <csetjmp>

extern "C" {
#include <jpeglib.h>
}

namespace zelk::video {
namespace {

struct JpegInfo {
  unsigned width, height;
  bool jfif, progressive;
  int y_h, y_v;  // luma sampling factors: 2x2 is 4:2:0
  std::vector<std::uint8_t> rgb;
};

JpegInfo read_jpeg(const std::vector<std::uint8_t>& data) {
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, data.data(), data.size());
  jpeg_read_header(&d, TRUE);
  JpegInfo info{d.image_width, d.image_height, d.saw_JFIF_marker != 0, d.progressive_mode != 0,
                d.comp_info[0].h_samp_factor, d.comp_info[0].v_samp_factor, {}};
  jpeg_start_decompress(&d);
  info.rgb.resize(std::size_t{d.output_width} * d.output_height * 3);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = info.rgb.data() + std::size_t{d.output_scanline} * d.output_width * 3;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return info;
}

TEST(Thumbnail, SizesFollowTheBlockFactor) {
  struct Case {
    std::uint32_t w, h, f, tw, th;
  } cases[] = {{1920, 1080, 4, 480, 270}, {2560, 1440, 6, 426, 240}, {1366, 768, 3, 455, 256},
               {800, 600, 2, 400, 300},   {3840, 2160, 8, 480, 270}, {479, 300, 1, 479, 300},
               {480, 300, 1, 480, 300},   {481, 300, 2, 240, 150}};
  for (const auto& c : cases) {
    EXPECT_EQ(thumbnail_factor(c.w), c.f) << c.w;
    // BGR (30, 90, 200) everywhere: the JPEG decodes close to it.
    std::vector<std::uint8_t> src(std::size_t{c.w} * c.h * 4);
    for (std::size_t i = 0; i < src.size(); i += 4) src[i] = 200, src[i + 1] = 90, src[i + 2] = 30;
    auto jpeg = make_thumbnail(src, c.w, c.h, c.f);
    ASSERT_TRUE(jpeg.ok()) << jpeg.error().chain();
    const auto info = read_jpeg(*jpeg);
    EXPECT_EQ(info.width, c.tw) << c.w;
    EXPECT_EQ(info.height, c.th) << c.w;
    EXPECT_TRUE(info.jfif);
    EXPECT_FALSE(info.progressive);
    EXPECT_EQ(info.y_h, 2);
    EXPECT_EQ(info.y_v, 2);
    EXPECT_NEAR(info.rgb[0], 30, 3);
    EXPECT_NEAR(info.rgb[1], 90, 3);
    EXPECT_NEAR(info.rgb[2], 200, 3);
  }
}

TEST(Thumbnail, BlockAverageRoundsDown) {
  // 2x2 blocks of 0 and 255 in a checkerboard of single pixels average to 127.
  std::vector<std::uint8_t> src(16 * 16 * 4);
  for (std::size_t p = 0; p < 256; ++p) {
    const std::uint8_t v = ((p % 16) + (p / 16)) % 2 ? 255 : 0;
    src[4 * p] = src[4 * p + 1] = src[4 * p + 2] = v;
  }
  auto jpeg = make_thumbnail(src, 16, 16, 2);
  ASSERT_TRUE(jpeg.ok());
  const auto info = read_jpeg(*jpeg);
  EXPECT_EQ(info.width, 8u);
  for (std::uint8_t v : info.rgb) EXPECT_NEAR(v, 127, 2);
}

TEST(Thumbnail, Errors) {
  const std::vector<std::uint8_t> small(10 * 10 * 4);
  struct Case {
    const char* name;
    std::size_t bytes;
    std::uint32_t w, h, f;
    const char* error;
  } cases[] = {
      {"zero width", 400, 0, 10, 1, "geçersiz kare"},
      {"zero height", 400, 10, 0, 1, "geçersiz kare"},
      {"short buffer", 399, 10, 10, 1, "geçersiz kare"},
      {"factor above the height", 2000 * 3 * 4, 2000, 3, 5, "kare çok küçük"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> src(c.bytes);
    auto r = make_thumbnail(src, c.w, c.h, c.f);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().chain(), c.error) << c.name;
  }
  EXPECT_EQ(thumbnail_factor(2000), 5u);
}

}  // namespace
}  // namespace zelk::video
