// The video thread on a private Xvfb with the encoder forced to OpenH264: the library is taken from the
// codec folder (Debian's build under the vendor's file name, accepted through the test digest) and the
// stream a session would receive must decode.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "encoder/tests/avdecode.hpp"
#include "openh264_cisco/detail.hpp"
#include "state/process_paths.hpp"
#include "video/video.hpp"
#include "zelk/crypto.hpp"

namespace zelk::video {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(VideoThreadOpenH264, StreamDecodes) {
  ASSERT_EQ(std::system("xsetroot -solid steelblue"), 0);
  ASSERT_EQ(std::system("xdotool mousemove 1800 1000"), 0);

  const std::string library = read_bytes(OPENH264_SYSTEM_LIBRARY);
  ASSERT_FALSE(library.empty());
  char tmpl[] = "/tmp/zelk-oh264-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path codec_dir = tmpl;
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{codec_dir};
  const auto name = openh264_cisco::detail::library_file_name();
  ASSERT_TRUE(name);
  {
    std::ofstream out(codec_dir / *name, std::ios::binary);
    out.write(library.data(), static_cast<std::streamsize>(library.size()));
  }
  state::set_codec_dir(codec_dir);
  ASSERT_EQ(state::codec_dir(), codec_dir);
  const std::string digest = crypto::hex_lower(crypto::sha256(
      {reinterpret_cast<const std::uint8_t*>(library.data()), library.size()}));
  ::setenv("ZELK_TEST_OPENH264_EXTRA_SHA256", digest.c_str(), 1);
  // Were the copy refused, a fetch would go to a closed loopback port, never outside.
  ::setenv("ZELK_TEST_OPENH264_BASE_URL", "https://127.0.0.1:1/", 1);
  ::setenv("ZELK_ENCODER", "openh264", 1);
  ::unsetenv("ZELK_NO_OPENH264");

  auto control = VideoControl::create({0, 1280, 30, 2000, false});
  auto [ftx, frx] = sync::make_channel<EncodedFrame>(2);
  auto [itx, irx] = sync::make_channel<VideoStreamInfo>(0);
  std::thread thread(run_video_thread, control, std::move(ftx), std::move(itx));

  testing::AvDecoder decoder(AV_CODEC_ID_H264);
  ASSERT_TRUE(decoder.ready());
  std::vector<testing::DecodedPicture> pictures;
  std::size_t frames = 0;
  // A second and a half of frames, and on until the first one has come: loading the library and
  // opening the encoder take seconds on a loaded machine.
  const auto start = std::chrono::steady_clock::now();
  auto collecting = [&] {
    const auto now = std::chrono::steady_clock::now();
    return now < start + 1500ms || (pictures.empty() && now < start + 30s);
  };
  while (collecting()) {
    if (auto f = frx.recv_for(20ms)) {
      ++frames;
      auto pic = decoder.decode(f->data);
      EXPECT_TRUE(pic) << "frame " << frames << " does not decode";
      if (pic) pictures.push_back(std::move(*pic));
    }
  }
  control->stop_request = true;
  thread.join();

  auto info = irx.try_recv();
  ASSERT_TRUE(info) << "no stream info";
  EXPECT_EQ(info->encoder, "Cisco OpenH264");
  EXPECT_EQ(info->width, 1280u);
  EXPECT_EQ(info->height, 720u);
  ASSERT_FALSE(pictures.empty()) << frames << " frames, none decoded";
  EXPECT_TRUE(pictures[0].key);
  for (const auto& p : pictures) {
    EXPECT_EQ(p.width, 1280);
    EXPECT_EQ(p.height, 720);
  }
  // The solid background, not a grey or black picture: steelblue's luma is about 117.
  const auto& last = pictures.back();
  EXPECT_NEAR(last.y[static_cast<std::size_t>(last.width) * 360 + 640], 117, 12);
}

}  // namespace
}  // namespace zelk::video
