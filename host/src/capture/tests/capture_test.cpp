#include <gtest/gtest.h>

#include "capture/capture.hpp"

namespace zelk::capture {
namespace {

using platform::OutputDesc;

std::vector<std::string> names(const std::vector<MonitorInfo>& list) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].index, i);
    out.push_back(list[i].name + (list[i].primary ? "*" : ""));
  }
  return out;
}

TEST(MonitorOrder, PrimaryThenLeftThenTop) {
  struct Case {
    const char* name;
    std::vector<OutputDesc> outputs;
    std::vector<std::string> want;
  } cases[] = {
      {"left of the primary comes right after it",
       {{"R", 1920, 0, 1280, 1024}, {"P", 0, 0, 1920, 1080}, {"L", -1280, 0, 1280, 1024}},
       {"P*", "L", "R"}},
      {"same left: upper first", {{"P", 0, 0, 1920, 1080}, {"B", 1920, 500, 800, 600}, {"A", 1920, -100, 800, 600}},
       {"P*", "A", "B"}},
      {"no monitor at the origin: none primary", {{"B", 100, 0, 10, 10}, {"A", -5, 7, 10, 10}}, {"A", "B"}},
      {"two at the origin keep their order", {{"X", 0, 0, 10, 10}, {"W", 0, 0, 20, 20}, {"V", -20, 0, 20, 20}},
       {"X*", "W*", "V"}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(sort_outputs(c.outputs)), c.want) << c.name;
  const auto one = sort_outputs({{"L", -1280, -10, 1280, 1024}});
  EXPECT_EQ(one[0], (MonitorInfo{0, "L", -1280, -10, 1280, 1024, false}));
}

TEST(MonitorOrder, OpenOutputErrorsAndEmptyLists) {
  platform::set_fake_outputs_for_tests(std::vector<OutputDesc>{});
  EXPECT_TRUE(list_monitors().empty());
  for (std::uint64_t i : {0, 1}) EXPECT_EQ(open_output(i).error().chain(), "monitör bulunamadı");
  platform::set_fake_outputs_for_tests(std::vector<OutputDesc>{{"A", 0, 0, 64, 64}, {"B", 64, 0, 64, 64}});
  EXPECT_EQ(open_output(2).error().chain(), "monitör 2 yok");
  EXPECT_EQ(open_output(1000).error().chain(), "monitör 1000 yok");
  platform::set_fake_outputs_for_tests(Result<std::vector<OutputDesc>>(Error("liste okunamadı")));
  EXPECT_TRUE(list_monitors().empty());
  EXPECT_EQ(open_output(0).error().chain(), "liste okunamadı");
  platform::set_fake_outputs_for_tests(std::nullopt);
}

// A 4x3 picture of one BGR colour with A = 7, and the pixel at (x, y) as B, G, R, A.
struct Picture {
  std::vector<std::uint8_t> px;
  explicit Picture(std::uint8_t v) : px(4 * 3 * 4) {
    for (std::size_t i = 0; i < px.size(); i += 4) px[i] = px[i + 1] = px[i + 2] = v, px[i + 3] = 7;
  }
  std::array<int, 4> at(int x, int y) const {
    const auto* p = &px[(y * 4 + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
};

TEST(PointerDrawing, Monochrome) {
  // 2x2 drawn pixels: AND rows then XOR rows, one byte per row (pitch 1), MSB first.
  // (0,0) AND0 XOR0 -> black; (1,0) AND0 XOR1 -> white; (0,1) AND1 XOR0 -> unchanged; (1,1) AND1 XOR1 -> inverted.
  const std::vector<std::uint8_t> shape{0b00000000, 0b11000000, 0b01000000, 0b01000000};
  Picture pic(100);
  draw_pointer(pic.px, 4, 3, shape, {kPointerMonochrome, 2, 4, 1, 0, 0}, {1, 1});
  EXPECT_EQ(pic.at(1, 1), (std::array<int, 4>{0, 0, 0, 7}));
  EXPECT_EQ(pic.at(2, 1), (std::array<int, 4>{255, 255, 255, 7}));
  EXPECT_EQ(pic.at(1, 2), (std::array<int, 4>{100, 100, 100, 7}));
  EXPECT_EQ(pic.at(2, 2), (std::array<int, 4>{155, 155, 155, 7}));
  EXPECT_EQ(pic.at(0, 0), (std::array<int, 4>{100, 100, 100, 7}));
  // Masks cut short: missing AND bytes count as 1, missing XOR bytes as 0, so nothing changes.
  Picture short_pic(100);
  draw_pointer(short_pic.px, 4, 3, {0x00}, {kPointerMonochrome, 8, 6, 1, 0, 0}, {0, 0});
  EXPECT_EQ(short_pic.at(3, 0), (std::array<int, 4>{0, 0, 0, 7}));
  EXPECT_EQ(short_pic.at(0, 1), (std::array<int, 4>{100, 100, 100, 7}));
}

TEST(PointerDrawing, ColourAndMaskedColour) {
  struct Case {
    const char* name;
    std::uint32_t type;
    std::array<std::uint8_t, 4> shape_px;  // B G R A/mask
    std::array<int, 4> want;
  } cases[] = {
      {"opaque colour replaces", kPointerColor, {10, 20, 30, 255}, {10, 20, 30, 7}},
      {"transparent colour keeps", kPointerColor, {10, 20, 30, 0}, {100, 100, 100, 7}},
      {"half alpha blends, rounding down", kPointerColor, {200, 0, 255, 128}, {(200 * 128 + 100 * 127) / 255, (100 * 127) / 255, (255 * 128 + 100 * 127) / 255, 7}},
      {"masked: mask 0 replaces", kPointerMaskedColor, {10, 20, 30, 0}, {10, 20, 30, 7}},
      {"masked: mask set XORs", kPointerMaskedColor, {0xff, 0x0f, 0, 0xff}, {100 ^ 0xff, 100 ^ 0x0f, 100, 7}},
  };
  for (const auto& c : cases) {
    Picture pic(100);
    std::vector<std::uint8_t> shape(c.shape_px.begin(), c.shape_px.end());
    draw_pointer(pic.px, 4, 3, shape, {c.type, 1, 1, 4, 0, 0}, {3, 2});
    EXPECT_EQ(pic.at(3, 2), c.want) << c.name;
  }
}

TEST(PointerDrawing, ClippedAtEdgesAndShortBuffers) {
  // A 3x3 opaque shape at (-1, -1) only touches (0,0)-(1,1); at (3, 2) only (3, 2).
  std::vector<std::uint8_t> shape(3 * 3 * 4);
  for (std::size_t i = 0; i < shape.size(); i += 4) shape[i] = 1, shape[i + 1] = 2, shape[i + 2] = 3, shape[i + 3] = 255;
  Picture pic(100);
  draw_pointer(pic.px, 4, 3, shape, {kPointerColor, 3, 3, 12, 0, 0}, {-1, -1});
  draw_pointer(pic.px, 4, 3, shape, {kPointerColor, 3, 3, 12, 0, 0}, {3, 2});
  int drawn = 0;
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) drawn += pic.at(x, y)[0] == 1;
  EXPECT_EQ(drawn, 5);
  EXPECT_EQ(pic.at(1, 1)[0], 1);
  EXPECT_EQ(pic.at(3, 2)[0], 1);
  // Pixels whose four bytes are not all in the buffer are skipped.
  Picture cut(100);
  shape.resize(4 + 3);
  draw_pointer(cut.px, 4, 3, shape, {kPointerColor, 3, 1, 12, 0, 0}, {0, 0});
  EXPECT_EQ(cut.at(0, 0)[0], 1);
  EXPECT_EQ(cut.at(1, 0)[0], 100);
}

}  // namespace
TEST(PointerDrawing, PatchPutsThePictureBack) {
  // A pointer drawn into the picture itself and the covered pixels put back leave every byte as it was:
  // inside, across each edge and corner, entirely outside, monochrome (half the height drawn).
  std::vector<std::uint8_t> shape(3 * 4 * 4, 0xff);  // opaque white, 3 wide, 4 rows
  struct Case {
    std::uint32_t type, height;
    Point pos;
    std::uint32_t covered;  // pixels the patch holds
  } cases[] = {
      {kPointerColor, 4, {0, 0}, 9},  {kPointerColor, 4, {-1, -2}, 4}, {kPointerColor, 4, {2, 1}, 4},
      {kPointerColor, 4, {5, 0}, 0},  {kPointerColor, 4, {0, -4}, 0},  {kPointerMonochrome, 4, {1, 0}, 6},
  };
  for (const auto& c : cases) {
    Picture pic(0);
    for (std::size_t i = 0; i < pic.px.size(); ++i) pic.px[i] = static_cast<std::uint8_t>(i * 7);
    const auto before = pic.px;
    const PointerShapeInfo info{c.type, 3, c.height, c.type == kPointerMonochrome ? 1u : 12u, 0, 0};
    const auto patch = save_under_pointer(pic.px, 4, 3, info, c.pos);
    EXPECT_EQ(patch.width * patch.height, c.covered) << c.pos.x << "," << c.pos.y;
    draw_pointer(pic.px, 4, 3, shape, info, c.pos);
    if (c.covered) {
      EXPECT_NE(pic.px, before) << c.pos.x << "," << c.pos.y;
    }
    restore_under_pointer(pic.px, 4, patch);
    EXPECT_EQ(pic.px, before) << c.pos.x << "," << c.pos.y;
  }
  // A picture shorter than its size draws nothing and saves nothing.
  std::vector<std::uint8_t> cut(10);
  EXPECT_TRUE(save_under_pointer(cut, 4, 3, {kPointerColor, 3, 4, 12, 0, 0}, {0, 0}).pixels.empty());
}

}  // namespace zelk::capture
