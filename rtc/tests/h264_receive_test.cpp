// The H.264 receive chain against a sender whose fragmentation unit never ends: memory stays near the
// unit bound, and the next key frame gets through.
#include "zelk/testing/proc_status.hpp"
#include "h264_receive.hpp"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "zelk/rtc/runtime.hpp"

namespace zelk::rtc::h264 {
namespace {

using zelk::testing::rss_kib;

std::vector<std::uint8_t> rtp(std::uint16_t seq, std::uint32_t ts, bool marker, std::vector<std::uint8_t> payload) {
  std::vector<std::uint8_t> p{0x80, static_cast<std::uint8_t>((marker ? 0x80 : 0) | 102),
                              static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq),
                              static_cast<std::uint8_t>(ts >> 24), static_cast<std::uint8_t>(ts >> 16),
                              static_cast<std::uint8_t>(ts >> 8), static_cast<std::uint8_t>(ts),
                              0, 0, 0, 7};
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// The chain fed by an appsrc that blocks while the chain is busy, so nothing piles up in front of it.
struct Chain {
  GstElement* pipe = nullptr;
  GstElement* src = nullptr;
  std::atomic<int> units{0};
  std::atomic<int> key_units{0};
  std::atomic<int> broken_units{0};  // handed out with packets lost
  std::atomic<int> lost{0};          // access units the chain dropped that arrived whole
  std::atomic<int> lost_broken{0};   // and those with packets lost
  std::atomic<int> lost_keys{0};     // of those dropped, the ones that carried the start of a key frame

  Chain() {
    EXPECT_TRUE(initialize());
    pipe = gst_pipeline_new(nullptr);
    src = gst_element_factory_make("appsrc", nullptr);
    GstCaps* caps = gst_caps_from_string(
        "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=102,packetization-mode=(string)1");
    g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, "is-live", TRUE, "block", TRUE, "max-bytes",
                 guint64(1) << 20, nullptr);
    gst_caps_unref(caps);
    auto bin = make_receive_bin([this](bool whole, bool key) {
      (whole ? lost : lost_broken)++;
      if (key) lost_keys++;
    });
    EXPECT_TRUE(bin);
    gst_bin_add_many(GST_BIN(pipe), src, *bin, nullptr);
    EXPECT_TRUE(gst_element_link(src, *bin));
    GstElement* sink = gst_bin_get_by_name(GST_BIN(*bin), "sink");
    GstAppSinkCallbacks cb{};
    cb.new_sample = [](GstAppSink* s, gpointer data) {
      auto* self = static_cast<Chain*>(data);
      if (GstSample* sample = gst_app_sink_pull_sample(s)) {
        self->units++;
        GstBuffer* b = gst_sample_get_buffer(sample);
        if (!GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT)) self->key_units++;
        if (GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_CORRUPTED)) self->broken_units++;
        gst_sample_unref(sample);
      }
      return GST_FLOW_OK;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cb, this, nullptr);
    gst_object_unref(sink);
    gst_element_set_state(pipe, GST_STATE_PLAYING);
  }
  ~Chain() {
    gst_element_set_state(pipe, GST_STATE_NULL);
    gst_object_unref(pipe);
  }
  void push(const std::vector<std::uint8_t>& packet) {
    GstBuffer* b = gst_buffer_new_memdup(packet.data(), packet.size());
    ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src), b), GST_FLOW_OK);
  }
  // SPS, PPS and an IDR slice as single NAL unit packets; the depayloader only looks at their types.
  void key_unit(std::uint16_t& seq, std::uint32_t ts) {
    push(rtp(seq++, ts, false, {0x67, 0x42, 0xc0, 0x1f, 0x8c, 0x8d, 0x40}));
    push(rtp(seq++, ts, false, {0x68, 0xce, 0x3c, 0x80}));
    push(rtp(seq++, ts, true, {0x65, 0x88, 0x84, 0x00, 0x33, 0xff}));
  }
  bool wait_units(int n) {
    for (int i = 0; i < 500 && units < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return units >= n;
  }
  // The errors the chain's elements posted so far.
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    GstBus* bus = gst_element_get_bus(pipe);
    while (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
      GError* e = nullptr;
      gst_message_parse_error(m, &e, nullptr);
      out.emplace_back(e ? e->message : "?");
      g_clear_error(&e);
      gst_message_unref(m);
    }
    gst_object_unref(bus);
    return out;
  }
};

TEST(H264Receive, AFragmentationUnitThatNeverEndsIsCutOffAndTheNextKeyFrameArrives) {
  Chain chain;
  std::uint16_t seq = 1;
  chain.key_unit(seq, 1000);
  ASSERT_TRUE(chain.wait_units(1));

  // A non-IDR slice fragmented into 60 KB pieces under one timestamp, with a start and never an end:
  // 96 MiB, three times the bound.
  constexpr std::size_t kPiece = 60000;
  const long before = rss_kib();
  long most = 0;
  for (std::size_t sent = 0; sent < (96u << 20); sent += kPiece) {
    std::vector<std::uint8_t> fu{0x7c, static_cast<std::uint8_t>(sent == 0 ? 0x81 : 0x01)};
    fu.resize(2 + kPiece, 0x5a);
    chain.push(rtp(seq++, 4000, false, std::move(fu)));
    if ((seq & 63) == 0) most = std::max(most, rss_kib() - before);
  }
  most = std::max(most, rss_kib() - before);
  std::printf("endless fragmentation unit of 96 MiB: RSS growth at most %ld KiB\n", most);
  EXPECT_LT(most, 64 * 1024);

  chain.key_unit(seq, 8000);
  ASSERT_TRUE(chain.wait_units(2));
  EXPECT_EQ(chain.key_units.load(), 2);
}

// The depayloader drops what comes before the first key frame and after a gap until the next one;
// each access unit dropped so is told, with whether packets of it were lost, and none of those it hands
// out. Units begin at a new timestamp or after a marker, whatever their packets hold.
TEST(H264Receive, UnitsDroppedWhileWaitingForAKeyFrameAreTold) {
  Chain chain;
  std::uint16_t seq = 1;
  std::uint32_t ts = 1000;
  auto p_unit = [&] { chain.push(rtp(seq++, ts += 3000, true, {0x41, 0x9a, 0x02, 0x03})); };
  for (int i = 0; i < 5; ++i) p_unit();
  chain.key_unit(seq, ts += 3000);
  ASSERT_TRUE(chain.wait_units(1));
  EXPECT_EQ(chain.lost.load(), 5);
  for (int i = 0; i < 3; ++i) p_unit();
  ASSERT_TRUE(chain.wait_units(4));
  // A gap: the depayloader waits for a key frame again. The unit after it may have lost its first
  // packets; the three after that arrived whole.
  seq += 2;
  for (int i = 0; i < 4; ++i) p_unit();
  // Fragment middles under new timestamps, and units that share one timestamp, each ended by its marker.
  for (int i = 0; i < 3; ++i) chain.push(rtp(seq++, ts += 3000, true, {0x7c, 0x01, 0x5a, 0x5a}));
  ts += 3000;
  for (int i = 0; i < 3; ++i) chain.push(rtp(seq++, ts, true, {0x41, 0x9a, 0x02, 0x03}));
  chain.key_unit(seq, ts += 3000);
  ASSERT_TRUE(chain.wait_units(5));
  EXPECT_EQ(chain.lost.load(), 5 + 3 + 3 + 3);
  EXPECT_EQ(chain.lost_broken.load(), 1);
  EXPECT_EQ(chain.key_units.load(), 2);
  EXPECT_EQ(chain.broken_units.load(), 0);
}

// A key frame that loses a packet in the middle never comes out as whole: the depayloader drops it, or
// hands it out marked broken.
TEST(H264Receive, AKeyFrameWithAPacketLostIsNeverWhole) {
  Chain chain;
  std::uint16_t seq = 1;
  std::uint32_t ts = 1000;
  chain.key_unit(seq, ts);
  ASSERT_TRUE(chain.wait_units(1));
  // SPS, PPS, two IDR slices as single NAL units; the first slice is lost.
  chain.push(rtp(seq++, ts += 3000, false, {0x67, 0x42, 0xc0, 0x1f, 0x8c, 0x8d, 0x40}));
  chain.push(rtp(seq++, ts, false, {0x68, 0xce, 0x3c, 0x80}));
  ++seq;
  chain.push(rtp(seq++, ts, true, {0x65, 0xb8, 0x84, 0x00, 0x33, 0xff}));
  // And one whose last slice fragment, with the marker, is lost.
  chain.push(rtp(seq++, ts += 3000, false, {0x67, 0x42, 0xc0, 0x1f, 0x8c, 0x8d, 0x40}));
  chain.push(rtp(seq++, ts, false, {0x68, 0xce, 0x3c, 0x80}));
  chain.push(rtp(seq++, ts, false, {0x7c, 0x85, 0x88, 0x84}));
  ++seq;
  // A P unit right after that gap may have lost its first packets; the key frame after it is whole, as
  // is the P unit after that (which also lets the chain settle the key frame).
  chain.push(rtp(seq++, ts += 3000, true, {0x41, 0x9a, 0x02, 0x03}));
  chain.key_unit(seq, ts += 3000);
  chain.push(rtp(seq++, ts += 3000, true, {0x41, 0x9a, 0x02, 0x03}));
  for (int i = 0; i < 500 && chain.units - chain.broken_units < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(chain.units.load() - chain.broken_units.load(), 3);
  EXPECT_EQ(chain.key_units.load() - chain.broken_units.load(), 2);
  EXPECT_EQ(chain.broken_units.load() + chain.lost_broken.load(), 3);
  EXPECT_EQ(chain.lost.load(), 0);
}

// Packets of the NAL unit types a sender in packetization mode 1 never sends are dropped before the
// depayloader, which fails on some of them (26 and 27) with an error that would end the session: each
// asks for a key frame, its unit is told lost, and the stream goes on from the next key frame.
TEST(H264Receive, PacketsOfTypesASenderNeverSendsAreDroppedAndTheStreamGoesOn) {
  Chain chain;
  std::uint16_t seq = 1;
  std::uint32_t ts = 1000;
  chain.key_unit(seq, ts);
  ASSERT_TRUE(chain.wait_units(1));
  const int types[] = {0, 25, 26, 27, 29, 30, 31};
  for (int type : types) {
    SCOPED_TRACE(type);
    UnitBound bound;
    EXPECT_EQ(bound.packet(rtp(1, 10, true, {static_cast<std::uint8_t>(0x60 | type), 0x00, 0x04, 0x65, 1, 2, 3})),
              UnitBound::Verdict::drop_and_request_keyframe);
    chain.push(rtp(seq++, ts += 3000, true, {static_cast<std::uint8_t>(0x60 | type), 0x00, 0x04, 0x65, 1, 2, 3}));
  }
  chain.key_unit(seq, ts += 3000);
  ASSERT_TRUE(chain.wait_units(2));
  EXPECT_EQ(chain.errors(), std::vector<std::string>{});
  EXPECT_EQ(chain.lost.load(), static_cast<int>(std::size(types)));
  EXPECT_EQ(chain.key_units.load(), 2);
}

// A unit told lost says whether its packets carried the start of a key frame: a parameter set or an IDR
// slice, as a single NAL unit, inside a STAP-A or in a fragment of an FU-A.
TEST(H264Receive, LostUnitsSayWhetherTheyCarriedAKeyFrame) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> payload;
    bool key;
  };
  const Case cases[] = {
      {"an SPS", {0x67, 0x42, 0xc0, 0x1f}, true},
      {"an IDR slice", {0x65, 0x88, 0x84}, true},
      {"a P slice", {0x41, 0x9a, 0x02}, false},
      {"a STAP-A with an SPS second", {0x78, 0x00, 0x02, 0x06, 0x05, 0x00, 0x02, 0x67, 0x42}, true},
      {"a STAP-A of SEI", {0x78, 0x00, 0x02, 0x06, 0x05, 0x00, 0x02, 0x06, 0x05}, false},
      {"an FU-A of an IDR slice", {0x7c, 0x05, 0x5a}, true},
      {"an FU-A of a P slice", {0x7c, 0x81, 0x5a}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<bool, bool>> told;
    UnitBound bound([&](bool whole, bool key) { told.emplace_back(whole, key); });
    // Nothing comes out of the depayloader: the unit is told lost once the next one has begun.
    ASSERT_EQ(bound.packet(rtp(1, 10, false, c.payload)), UnitBound::Verdict::pass);
    ASSERT_EQ(bound.packet(rtp(3, 20, true, {0x41, 0x9a, 0x02})), UnitBound::Verdict::pass);
    ASSERT_EQ(bound.packet(rtp(4, 30, true, {0x41, 0x9a, 0x02})), UnitBound::Verdict::pass);
    ASSERT_EQ(bound.packet(rtp(5, 40, true, {0x41, 0x9a, 0x02})), UnitBound::Verdict::pass);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0], std::make_pair(false, c.key)) << "lost its last packet";
    EXPECT_EQ(told[1], std::make_pair(false, false)) << "may have lost its first";
  }
}

TEST(H264Receive, TheBoundPassesUnitsUpToItAndDropsUntilANewUnitStarts) {
  UnitBound bound;
  using V = UnitBound::Verdict;
  auto fu = [](bool start, std::size_t size) {
    std::vector<std::uint8_t> p{0x7c, static_cast<std::uint8_t>(start ? 0x85 : 0x05)};
    p.resize(2 + size, 1);
    return p;
  };
  const std::size_t piece = kMaxUnitBytes / 4 - 2;  // with the two bytes of the fragment header
  std::uint16_t seq = 0;
  EXPECT_EQ(bound.packet(rtp(seq++, 10, false, fu(true, piece))), V::pass);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bound.packet(rtp(seq++, 10, false, fu(false, piece))), V::pass);
  EXPECT_EQ(bound.packet(rtp(seq++, 10, false, fu(false, 1))), V::drop_and_request_keyframe);
  EXPECT_EQ(bound.packet(rtp(seq++, 10, true, fu(false, 1))), V::drop);
  // A new timestamp that continues a fragment does not end the cut; one that starts a NAL unit does.
  EXPECT_EQ(bound.packet(rtp(seq++, 20, false, fu(false, 1))), V::drop);
  EXPECT_EQ(bound.packet(rtp(seq++, 20, false, fu(true, 100))), V::pass);
  // A unit handed out starts the count afresh.
  bound.unit_delivered();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(bound.packet(rtp(seq++, 30, false, fu(i == 0, piece))), V::pass);
}

}  // namespace
}  // namespace zelk::rtc::h264
