// The encoder backend against a real library (Debian's build), its output checked by decoding it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "encoder/tests/avdecode.hpp"
#include "fixture.hpp"
#include "openh264_cisco/detail.hpp"

namespace zelk::openh264_cisco {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using Bytes = std::vector<std::uint8_t>;

// A test picture with padded rows, so a stride mix-up shows: a gradient with a box that moves with `t`.
struct Picture {
  std::uint32_t width, height;
  std::size_t y_stride, c_stride;
  Bytes y, u, v;

  Picture(std::uint32_t w, std::uint32_t h, int t)
      : width(w), height(h), y_stride(w + 16), c_stride(w / 2 + 8),
        y(y_stride * h, 0xEE), u(c_stride * h / 2, 0xEE), v(c_stride * h / 2, 0xEE) {
    for (std::uint32_t r = 0; r < h; ++r)
      for (std::uint32_t c = 0; c < w; ++c) {
        const bool box = c >= 20u + 4u * t && c < 80u + 4u * t && r >= 30 && r < 90;
        y[r * y_stride + c] = box ? 235 : static_cast<std::uint8_t>(16 + (c * 200) / w);
      }
    for (std::uint32_t r = 0; r < h / 2; ++r)
      for (std::uint32_t c = 0; c < w / 2; ++c) {
        u[r * c_stride + c] = static_cast<std::uint8_t>(64 + (r * 128) / (h / 2));
        v[r * c_stride + c] = 160;
      }
  }
  I420Picture view() const { return {y, u, v, y_stride, c_stride, c_stride, width, height}; }
};

using zelk::testing::nal_types;

bool has(const std::vector<int>& types, int t) {
  return std::find(types.begin(), types.end(), t) != types.end();
}

struct Decoded {
  int width = 0, height = 0;
  bool key = false;
  double luma_error = 0;  // mean absolute difference to the source picture
};

// Decodes one access unit with libavcodec and compares the picture it yields with `source`.
std::optional<Decoded> decode(zelk::testing::AvDecoder& decoder, const Bytes& au, const Picture& source) {
  auto picture = decoder.decode(au);
  if (!picture) return std::nullopt;
  Decoded d{picture->width, picture->height, picture->key, 0};
  if (d.width == static_cast<int>(source.width) && d.height == static_cast<int>(source.height)) {
    double sum = 0;
    for (int r = 0; r < d.height; ++r)
      for (int c = 0; c < d.width; ++c)
        sum += std::abs(int(picture->y[r * d.width + c]) - int(source.y[r * source.y_stride + c]));
    d.luma_error = sum / (double(d.width) * d.height);
  }
  return d;
}

class EncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path folder = dir.path() / "codec";
    fs::create_directories(folder);
    write_file(folder / *detail::library_file_name(), system_library_bytes());
    auto library = detail::load_library_in(folder, {"https://127.0.0.1:9/", "", system_library_sha256()});
    ASSERT_TRUE(library.ok()) << library.error().chain();
    auto encoder = Encoder::create(std::move(*library), 30, 2000);
    ASSERT_TRUE(encoder.ok()) << encoder.error().chain();
    encoder_.emplace(std::move(*encoder));
  }

  Bytes encode(const Picture& p) {
    Bytes out;
    auto st = encoder_->encode(p.view(), out);
    EXPECT_TRUE(st.ok()) << st.error().chain();
    return out;
  }

  TempDir dir;
  std::optional<Encoder> encoder_;
};

TEST_F(EncoderTest, EncodesPicturesThatDecodeAtTheirSize) {
  zelk::testing::AvDecoder decoder(AV_CODEC_ID_H264);
  int decoded = 0;
  for (int t = 0; t < 8; ++t) {
    const Picture p(320, 240, t);
    const Bytes au = encode(p);
    if (au.empty()) continue;  // a skipped frame sends nothing
    ASSERT_GE(au.size(), 4u);
    EXPECT_EQ(Bytes(au.begin(), au.begin() + 4), (Bytes{0, 0, 0, 1}));
    if (t == 0) {
      EXPECT_EQ(nal_types(au), (std::vector<int>{7, 8, 5}));
    }
    if (auto d = decode(decoder, au, p)) {
      EXPECT_EQ(d->width, 320);
      EXPECT_EQ(d->height, 240);
      EXPECT_LT(d->luma_error, 6.0) << "frame " << t;
      ++decoded;
    }
  }
  EXPECT_GE(decoded, 6);
}

TEST_F(EncoderTest, KeyFrameOnRequest) {
  zelk::testing::AvDecoder decoder(AV_CODEC_ID_H264);
  for (int t = 0; t < 4; ++t) {
    const Picture p(320, 240, t);
    const Bytes au = encode(p);
    if (t > 0) {
      EXPECT_FALSE(has(nal_types(au), 5)) << "frame " << t;
    }
    decode(decoder, au, p);
  }
  encoder_->request_key_frame();
  const Picture p(320, 240, 4);
  const Bytes au = encode(p);
  EXPECT_TRUE(has(nal_types(au), 5));
  const auto frame = decode(decoder, au, p);
  ASSERT_TRUE(frame.has_value());
  EXPECT_TRUE(frame->key);
}

TEST_F(EncoderTest, AnotherSizeReinitialisesWithAnIdr) {
  zelk::testing::AvDecoder decoder(AV_CODEC_ID_H264);
  const Picture small(320, 240, 0);
  decode(decoder, encode(small), small);
  const Picture large(640, 360, 1);
  const Bytes au = encode(large);
  EXPECT_TRUE(has(nal_types(au), 7));
  EXPECT_TRUE(has(nal_types(au), 5));
  const auto frame = decode(decoder, au, large);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->width, 640);
  EXPECT_EQ(frame->height, 360);
  EXPECT_LT(frame->luma_error, 6.0);
}

TEST_F(EncoderTest, RefusesPicturesItCannotTake) {
  struct Row {
    std::uint32_t width, height;
    std::size_t y_size;
    const char* message;
  };
  const char* limit = "Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical";
  const Row rows[] = {
      {4096, 2160, 0, limit},
      {2160, 4096, 0, limit},
      {2176, 2176, 0, limit},
      {3842, 1080, 0, limit},
      {320, 240, 320 * 239, "I420 düzlemleri 320x240 kareye yetmiyor"},
  };
  for (const auto& r : rows) {
    const Bytes y(r.y_size), c(r.width / 2 * r.height / 2);
    Bytes out;
    auto st = encoder_->encode({y, c, c, r.width, r.width / 2, r.width / 2, r.width, r.height}, out);
    ASSERT_FALSE(st.ok()) << r.width << "x" << r.height;
    EXPECT_EQ(st.error().chain(), r.message);
    EXPECT_TRUE(out.empty());
  }
  // The refusals leave the encoder usable.
  EXPECT_FALSE(encode(Picture(320, 240, 0)).empty());
}

TEST(EncoderCreate, RefusesUnknownReleasesAndIncompleteMethodTables) {
  struct Row {
    std::optional<std::string> minor, hole;
    std::string error;  // empty: created
  };
  const Row rows[] = {
      {std::nullopt, std::nullopt, ""},
      {"7", std::nullopt, "OpenH264 2.7.0 sürümünün yapıları bilinmiyor"},
      {"2", std::nullopt, "OpenH264 2.2.0 sürümünün yapıları bilinmiyor"},
      {std::nullopt, "4", "WelsCreateSVCEncoder: kodlayıcının yöntem tablosu eksik"},
      {std::nullopt, "8", "WelsCreateSVCEncoder: kodlayıcının yöntem tablosu eksik"},
  };
  const std::string fake = read_file(OPENH264_FAKE_LIBRARY);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.error);
    ScopedEnv minor("FAKE_WELS_MINOR", r.minor);
    ScopedEnv hole("FAKE_WELS_HOLE", r.hole);
    TempDir dir;
    const fs::path folder = dir.path() / "codec";
    fs::create_directories(folder);
    write_file(folder / *detail::library_file_name(), fake);
    auto library = detail::load_library_in(folder, {"https://127.0.0.1:9/", "", sha256_hex(fake)});
    ASSERT_TRUE(library.ok()) << library.error().chain();
    auto encoder = Encoder::create(std::move(*library), 30, 2000);
    if (r.error.empty()) {
      EXPECT_TRUE(encoder.ok()) << encoder.error().chain();
    } else {
      ASSERT_FALSE(encoder.ok());
      EXPECT_EQ(encoder.error().chain(), r.error);
    }
  }
}

}  // namespace
}  // namespace zelk::openh264_cisco
