#include "audio/convert.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace zelk::audio {
namespace {

template <class T>
std::vector<std::uint8_t> bytes_of(const std::vector<T>& values) {
  std::vector<std::uint8_t> out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

TEST(AudioFormat, AcceptsOnlyFloat32AndInt16) {
  struct Case {
    platform::LoopbackFormat format;
    const char* error;  // null: accepted
    SampleKind kind;
  };
  const Case cases[] = {
      {{true, 2, 48000, 32}, nullptr, SampleKind::Float32},
      {{false, 1, 44100, 16}, nullptr, SampleKind::Int16},
      {{true, 6, 96000, 32}, nullptr, SampleKind::Float32},
      {{false, 2, 48000, 24}, "desteklenmeyen ses biçimi (48000 Hz, 2 kanal, 24 bit)", {}},
      {{false, 2, 48000, 32}, "desteklenmeyen ses biçimi (48000 Hz, 2 kanal, 32 bit)", {}},
      {{true, 2, 44100, 64}, "desteklenmeyen ses biçimi (44100 Hz, 2 kanal, 64 bit)", {}},
      {{true, 2, 48000, 16}, "desteklenmeyen ses biçimi (48000 Hz, 2 kanal, 16 bit)", {}},
      {{false, 2, 8000, 8}, "desteklenmeyen ses biçimi (8000 Hz, 2 kanal, 8 bit)", {}},
      {{false, 0, 48000, 16}, "desteklenmeyen ses biçimi (48000 Hz, 0 kanal, 16 bit)", {}},
      {{true, 2, 0, 32}, "desteklenmeyen ses biçimi (0 Hz, 2 kanal, 32 bit)", {}},
  };
  for (const auto& c : cases) {
    auto kind = check_format(c.format);
    if (c.error) {
      ASSERT_FALSE(kind) << c.error;
      EXPECT_EQ(kind.error().chain(), c.error);
    } else {
      ASSERT_TRUE(kind) << kind.error().chain();
      EXPECT_EQ(*kind, c.kind);
    }
  }
}

TEST(AudioConvert, TakesTheFirstTwoChannels) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    SampleKind kind;
    std::uint32_t channels;
    std::size_t index;
    StereoFrame expected;
  };
  const Case cases[] = {
      {"float stereo", bytes_of<float>({0.25f, -0.5f, 0.1f, 0.2f}), SampleKind::Float32, 2, 1, {0.1f, 0.2f}},
      {"float mono feeds both", bytes_of<float>({0.3f, 0.7f}), SampleKind::Float32, 1, 1, {0.7f, 0.7f}},
      {"float surround", bytes_of<float>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}), SampleKind::Float32, 6, 1, {7, 8}},
      {"int16 full scale", bytes_of<std::int16_t>({-32768, 32767}), SampleKind::Int16, 2, 0,
       {-1.0f, 32767.0f / 32768.0f}},
      {"int16 mono", bytes_of<std::int16_t>({0, 16384}), SampleKind::Int16, 1, 1, {0.5f, 0.5f}},
      {"int16 quad", bytes_of<std::int16_t>({1, 2, 3, 4, -8192, 8192, 5, 6}), SampleKind::Int16, 4, 1,
       {-0.25f, 0.25f}},
  };
  for (const auto& c : cases) EXPECT_EQ(convert_frame(c.data.data(), c.kind, c.channels, c.index), c.expected) << c.name;
}

TEST(AudioResample, LinearFromASilentStart) {
  struct Case {
    std::uint32_t rate;
    std::vector<float> in;   // left values; right = -left
    std::vector<float> out;  // left values expected
  };
  const Case cases[] = {
      {48000, {0.5f, -0.25f, 1.0f}, {0.5f, -0.25f, 1.0f}},  // passed through, no leading zero
      {24000, {1, 2}, {0, 0.5f, 1, 1.5f, 2}},
      {96000, {1, 2, 3, 4, 5}, {0, 2, 4}},                 // every second input frame yields one
      {32000, {3, 6, 9}, {0, 2, 4, 6, 8}},
  };
  for (const auto& c : cases) {
    Resampler r(c.rate);
    std::vector<float> out;
    for (float v : c.in) r.push({v, -v}, out);
    ASSERT_EQ(out.size(), 2 * c.out.size()) << c.rate;
    for (std::size_t i = 0; i < c.out.size(); ++i) {
      EXPECT_FLOAT_EQ(out[2 * i], c.out[i]) << c.rate << " #" << i;
      EXPECT_FLOAT_EQ(out[2 * i + 1], -c.out[i]) << c.rate << " #" << i;
    }
  }
}

TEST(AudioResample, At44100EachFrameGivesOneOrTwo) {
  Resampler r(44100);
  EXPECT_FALSE(r.passthrough());
  std::vector<float> out;
  std::size_t twos = 0;
  for (int i = 0; i < 44100; ++i) {
    const std::size_t before = out.size();
    r.push({1, 1}, out);
    const std::size_t got = (out.size() - before) / 2;
    ASSERT_TRUE(got == 1 || got == 2) << i;
    twos += got == 2;
  }
  // One second in, one second out (give or take the frame in flight).
  EXPECT_NEAR(static_cast<double>(out.size() / 2), 48000.0, 1.0);
  EXPECT_NEAR(static_cast<double>(twos), 3900.0, 1.0);
}

TEST(AudioResample, StateCarriesAcrossPacketsAndSilenceIsZero) {
  const std::vector<std::int16_t> all = {1000, -1000, 2000, -2000, 3000, -3000, 4000, -4000, 5000, -5000};
  const auto bytes = bytes_of(all);
  Resampler whole_r(44100), split_r(44100);
  std::vector<float> whole, split;
  append_packet({bytes.data(), 5, false}, SampleKind::Int16, 2, whole_r, whole);
  append_packet({bytes.data(), 2, false}, SampleKind::Int16, 2, split_r, split);
  append_packet({bytes.data() + 8, 3, false}, SampleKind::Int16, 2, split_r, split);
  EXPECT_EQ(whole, split);

  for (platform::LoopbackPacket silent : {platform::LoopbackPacket{bytes.data(), 5, true},
                                          platform::LoopbackPacket{nullptr, 5, false}}) {
    Resampler r(48000);
    std::vector<float> out;
    append_packet(silent, SampleKind::Int16, 2, r, out);
    EXPECT_EQ(out, std::vector<float>(10, 0.0f));
  }
}

}  // namespace
}  // namespace zelk::audio
