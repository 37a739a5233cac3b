#include "encoder/encoder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "encoder/convert.hpp"
#include "encoder/tests/avdecode.hpp"
#include "log/log.hpp"

namespace zelk::encoder {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HeaderCache, H264) {
  const Bytes sps{0, 0, 0, 1, 0x67, 0xAA}, pps{0, 0, 0, 1, 0x68, 0xBB}, idr{0, 0, 0, 1, 0x65, 0x11, 0x22},
      p_slice{0, 0, 1, 0x41, 0x33}, sps3{0, 0, 1, 0x67, 0xCC}, sei{0, 0, 0, 1, 0x06, 0x01};
  struct Case {
    const char* name;
    Bytes cache, out, want_out, want_cache;
  } cases[] = {
      {"key frame with headers fills the cache", {}, sei + sps + pps + idr, sei + sps + pps + idr, sps + pps},
      {"new headers replace the old ones", sps + pps, sps3 + idr, sps3 + idr, sps3},
      {"IDR without headers gets the cached ones", sps + pps, idr, sps + pps + idr, sps + pps},
      {"IDR before any headers stays as it is", {}, idr, idr, {}},
      {"other slices are untouched", sps + pps, p_slice, p_slice, sps + pps},
  };
  for (auto& c : cases) {
    cache_h264_headers(c.out, c.cache);
    EXPECT_EQ(c.out, c.want_out) << c.name;
    EXPECT_EQ(c.cache, c.want_cache) << c.name;
  }
}

TEST(HeaderCache, Av1) {
  const Bytes td{0x12, 0x00}, seq{0x0A, 0x03, 1, 2, 3}, seq2{0x0A, 0x01, 9}, frame{0x32, 0x02, 7, 8},
      ext_frame{0x36, 0x00, 0x01, 5};  // frame OBU with an extension byte before its size
  struct Case {
    const char* name;
    bool key;
    Bytes cache, out, want_out, want_cache;
  } cases[] = {
      {"sequence header is cached", true, {}, td + seq + frame, td + seq + frame, seq},
      {"a later one replaces it", false, seq, td + seq2 + frame, td + seq2 + frame, seq2},
      {"key frame gets it after the temporal delimiter", true, seq, td + frame, td + seq + frame, seq},
      {"key frame without a delimiter gets it first", true, seq, ext_frame, seq + ext_frame, seq},
      {"non-key frame untouched", false, seq, td + frame, td + frame, seq},
      {"key frame before any header untouched", true, {}, td + frame, td + frame, {}},
      {"a truncated header is not listed", true, {}, td + Bytes{0x0A, 0x05, 1}, td + seq + Bytes{0x0A, 0x05, 1}, {}},
  };
  cases[6].cache = seq;
  cases[6].want_cache = seq;
  for (auto& c : cases) {
    cache_av1_headers(c.out, c.cache, c.key);
    EXPECT_EQ(c.out, c.want_out) << c.name;
    EXPECT_EQ(c.cache, c.want_cache) << c.name;
  }
}

TEST(EncoderChoice, EnvironmentRules) {
  struct Case {
    const char* value;
    EncoderPreference want;
  } cases[] = {{nullptr, EncoderPreference::Default},     {"openh264", EncoderPreference::OpenH264},
               {"sw", EncoderPreference::Software},       {"OpenH264", EncoderPreference::Default},
               {"SW", EncoderPreference::Default},        {" sw", EncoderPreference::Default},
               {"sw\xff", EncoderPreference::Default}};
  for (const auto& c : cases) {
    ScopedEnv env("ZELK_ENCODER", c.value);
    EXPECT_EQ(encoder_preference(), c.want) << (c.value ? c.value : "(unset)");
  }
  struct CodecCase {
    const char* value;
    bool forced;
  } codec_cases[] = {{nullptr, false}, {"h264", true}, {"H264", false}, {"h264 ", false}, {"av1", false}};
  for (const auto& c : codec_cases) {
    ScopedEnv env("ZELK_CODEC", c.value);
    EXPECT_EQ(codec_forced_h264(), c.forced) << (c.value ? c.value : "(unset)");
  }
}

TEST(EncoderChoice, OpenH264OnlyFailsWithTheListOfReasons) {
  ScopedEnv env("ZELK_ENCODER", "openh264");
  ScopedEnv no_download("ZELK_NO_OPENH264", "1");  // never the vendor's site from a test
  auto e = open_encoder(false, 64, 48, 30, 1000);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().chain(), "H.264 kodlayıcısı yok: OpenH264 kullanılamıyor: OpenH264 indirmesi kapalı");
}

TEST(EncoderChoice, DefaultOrderFallsBackToSoftwareAfterTheHardwareProbe) {
  for (const char* value : {static_cast<const char*>(nullptr), "sw", "SW", " sw"}) {
    ScopedEnv env("ZELK_ENCODER", value);
    auto e = open_encoder(false, 64, 48, 30, 1000);
    ASSERT_TRUE(e.ok()) << e.error().chain();
    EXPECT_EQ(e->display_name, "x264 (H.264, yazılım)");
  }
  EXPECT_FALSE(h264_hardware_available());  // no render node on the test machines
}

TEST(EncoderChoice, HardwareProbeWithoutRenderNodeLogsWhy) {
  std::vector<std::string> lines;
  log::set_sink_for_tests([&](log::Level, std::string_view target, std::string_view msg) {
    lines.push_back(std::string(target) + " " + std::string(msg));
  });
  EXPECT_FALSE(probe_hardware(VideoCodec::H264));
  log::set_sink_for_tests(nullptr);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "zelk_host::encoder H264 donanım denemesi başarısız: H264 donanım kodlayıcısı bulunamadı"});
}

// Runs twice under ctest: as it stands and with ZELK_CODEC=h264 (host_encoder_av1_off).
TEST(Av1Availability, DecidedOnceFromZelkCodecAndTheProbe) {
  std::vector<std::string> lines;
  log::set_sink_for_tests([&](log::Level, std::string_view target, std::string_view msg) {
    if (target == "zelk_host::encoder") lines.emplace_back(msg);
  });
  const bool first = av1_available();
  const bool again = av1_available();
  log::set_sink_for_tests(nullptr);
#ifdef ZELK_TEST_HOOKS
  const bool hardware = true;  // libaom poses as a hardware AV1 transform in test builds
#else
  const bool hardware = false;
#endif
  EXPECT_EQ(first, hardware && !codec_forced_h264());
  EXPECT_EQ(again, first);
  std::vector<std::string> want;  // no probe and no line when ZELK_CODEC turns AV1 off
  if (!codec_forced_h264() && hardware) want = {"AV1 donanım kodlayıcısı: var"};
  if (!codec_forced_h264() && !hardware)
    want = {"Av1 donanım denemesi başarısız: Av1 donanım kodlayıcısı bulunamadı", "AV1 donanım kodlayıcısı: yok"};
  EXPECT_EQ(lines, want);
}

TEST(MfEncoder, ShortFrameIsRefused) {
  auto mf = mf_video::MfEncoder::create(VideoCodec::H264, false, 64, 48, 30, 500);
  ASSERT_TRUE(mf.ok());
  Bytes out;
  auto st = mf->encode(Bytes(64 * 48 * 3 / 2 - 1), out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().chain(), "NV12 tampon boyutu yetersiz");
  EXPECT_TRUE(mf->encode(Bytes(64 * 48 * 3 / 2 + 100, 128), out).ok());
}

// Encodes a moving grey ramp, asks for a key frame in the middle and decodes everything.
void encode_and_decode(VideoEncoder& enc, AVCodecID id, bool h264) {
  testing::AvDecoder dec(id);
  ASSERT_TRUE(dec.ready());
  const std::uint32_t w = static_cast<std::uint32_t>(enc.frame_width), h = static_cast<std::uint32_t>(enc.frame_height);
  std::vector<std::uint8_t> bgra(std::size_t{w} * h * 4);
  int decoded = 0;
  for (int n = 0; n < 12; ++n) {
    for (std::uint32_t i = 0; i < bgra.size(); i += 4) bgra[i] = bgra[i + 1] = bgra[i + 2] = static_cast<std::uint8_t>((i / 4 + n * 7) % 256);
    convert_frame(bgra, w, h, enc.planes(), w, h);
    if (n == 6) enc.request_key_frame();
    ASSERT_TRUE(enc.encode().ok());
    if (enc.out_buffer.empty()) continue;
    if (h264 && (n == 0 || n == 6)) {
      const auto types = testing::nal_types(enc.out_buffer);
      // SPS and PPS before the IDR slices
      const auto at = [&](int t) { return std::find(types.begin(), types.end(), t) - types.begin(); };
      EXPECT_LT(at(7), at(8)) << n;
      EXPECT_LT(at(8), at(5)) << n;
      EXPECT_LT(at(5), std::ssize(types)) << n;
    }
    auto pic = dec.decode(enc.out_buffer);
    ASSERT_TRUE(pic) << "frame " << n;
    EXPECT_EQ(enc.key_frame, pic->key) << n;  // the encoder's own word, no search of the unit
    EXPECT_EQ(pic->width, int(w));
    EXPECT_EQ(pic->height, int(h));
    if (n == 0 || n == 6) {
      EXPECT_TRUE(pic->key) << n;
    }
    ++decoded;
  }
  EXPECT_GE(decoded, 10);
}

// A picture of four colour bars, converted straight into the layout the encoder takes, must come out
// of the decoder with each bar's own chroma: Cb and Cr swapped or mixed would not.
void colours_survive(VideoEncoder& enc, AVCodecID id) {
  testing::AvDecoder dec(id);
  ASSERT_TRUE(dec.ready());
  const auto w = static_cast<std::uint32_t>(enc.frame_width), h = static_cast<std::uint32_t>(enc.frame_height);
  struct Bar {
    std::uint8_t r, g, b, u, v;
  } bars[] = {{255, 0, 0, 90, 240}, {0, 255, 0, 54, 34}, {0, 0, 255, 240, 110}, {255, 255, 255, 128, 128}};
  std::vector<std::uint8_t> bgra(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < bgra.size(); i += 4) {
    const Bar& b = bars[(i / 4 % w) * 4 / w];
    bgra[i] = b.b, bgra[i + 1] = b.g, bgra[i + 2] = b.r;
  }
  convert_frame(bgra, w, h, enc.planes(), w, h);
  enc.request_key_frame();  // a fresh decoder joins the stream here
  std::optional<testing::DecodedPicture> pic;
  for (int n = 0; n < 8 && !pic; ++n) {
    ASSERT_TRUE(enc.encode().ok());
    if (!enc.out_buffer.empty()) pic = dec.decode(enc.out_buffer);
  }
  ASSERT_TRUE(pic);
  const int cw = pic->width / 2;
  for (int k = 0; k < 4; ++k) {
    const std::size_t at = std::size_t(pic->height / 4) * cw + std::size_t(cw) * (2 * k + 1) / 8;  // mid-bar
    EXPECT_NEAR(pic->u[at], bars[k].u, 6) << "bar " << k;
    EXPECT_NEAR(pic->v[at], bars[k].v, 6) << "bar " << k;
  }
}

TEST(VideoEncoder, H264StreamDecodes) {
  auto enc = open_encoder(false, 320, 240, 30, 1000);
  ASSERT_TRUE(enc.ok()) << enc.error().chain();
  encode_and_decode(*enc, AV_CODEC_ID_H264, true);
  EXPECT_EQ(enc->layout, ChromaLayout::Nv12);
  colours_survive(*enc, AV_CODEC_ID_H264);
}

TEST(VideoEncoder, Av1HasNoSoftwareRoute) {
  ScopedEnv env("ZELK_ENCODER", "openh264");  // plays no part for AV1
  auto enc = open_encoder(true, 320, 240, 30, 750);
#ifdef ZELK_TEST_HOOKS
  ASSERT_TRUE(enc.ok()) << enc.error().chain();
  EXPECT_EQ(enc->display_name, "libaom AV1 (AV1, donanım)");
  encode_and_decode(*enc, AV_CODEC_ID_AV1, false);
  EXPECT_FALSE(enc->header_cache.empty());
  EXPECT_EQ(enc->layout, ChromaLayout::I420);
  colours_survive(*enc, AV_CODEC_ID_AV1);
#else
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.error().chain(), "Av1 donanım kodlayıcısı bulunamadı");
#endif
}

}  // namespace
}  // namespace zelk::encoder
