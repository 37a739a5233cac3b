// The viewer session against the scripted host (zelk_hostile_host) in the rows about its decoding: a
// picture that stays frozen while units keep coming ends the stream as unreadable, no picture built on a
// partial one is shown, a parameter set it cannot read is one dropped unit, and one no picture uses ends
// nothing. The same runner as the other hostile-host rows watches memory, threads and the event loop.
#include <gtest/gtest.h>

#include "hostile_fixture.hpp"

namespace zelk::app {
namespace {

using namespace hostile_test;
using testing::spinUntil;

// Counts the pictures that reach the renderer, and in them the samples that are not the flat grey (128)
// every picture of these streams is: each picture is looked at on the decoding thread as it is handed over.
struct ShownPictures {
  explicit ShownPictures(Play& p) {
    QObject::connect(p.session->renderer(), &VideoRenderer::frameReady, &guard, [this, r = p.session->renderer()](int, int) {
      ++shown;
      if (auto pic = r->picture()) {
        std::int64_t n = 0;
        for (const auto* plane : {&pic->y, &pic->u, &pic->v}) n += std::count_if(plane->begin(), plane->end(), [](std::uint8_t b) { return b != 128; });
        foreign += n;
      }
    }, Qt::DirectConnection);
  }
  QObject guard;
  std::atomic<int> shown{0};
  std::atomic<std::int64_t> foreign{0};
};

// Connected, a picture of the stream shown, then the host's stream breaks for good: the session ends as
// unreadable within `withinMs` of the break, and the frozen picture stays the last one shown.
void frozenEnds(Play& p, const char* row, const char* brokeEvent, int withinMs) {
  p.open();
  ShownPictures pictures(p);
  ASSERT_TRUE(p.waitState(SessionState::connected, 60000)) << outcome(*p.session);
  ASSERT_TRUE(spinUntil([&] { return pictures.shown > 0 || p.session->state() != SessionState::connected || !p.host.alive(); }, 60000));
  ASSERT_GT(pictures.shown.load(), 0) << "no picture of the stream at all: " << outcome(*p.session);
  p.host.command("key_decoded");
  ASSERT_TRUE(spinUntil([&] { return p.host.saw(brokeEvent) || p.session->state() != SessionState::connected || !p.host.alive(); }, 30000));
  QElapsedTimer sinceBroken;
  sinceBroken.start();
  const int before = pictures.shown;
  expectFailedWith(p, "err_video_unreadable", withinMs);
  const SessionStats& st = p.session->stats();
  std::printf("hostile-host %s: %s %lld ms after the stream broke, %d pictures shown before, %d after; %lld units "
              "received, %lld decoded\n",
              row, outcome(*p.session).c_str(), static_cast<long long>(sinceBroken.elapsed()), before,
              pictures.shown - before, static_cast<long long>(st.framesReceived), static_cast<long long>(st.framesDecoded));
  EXPECT_TRUE(p.session->endReason().startsWith(QStringLiteral("err_video_unreadable: ") +
                                                  QString::fromLatin1(kNothingDecoded.data(), static_cast<qsizetype>(kNothingDecoded.size()))))
      << p.session->endReason().toStdString();
}

const Row kRows[] = {
    // One picture, then only P units that lose a packet each, no key frame again: frozen, and ended as a
    // stream never shown would be (it stayed connected 118.6 s before).
    {"h264_frozen_gap", 150, [](Play& p) { frozenEnds(p, "h264_frozen_gap", "event gaps_from_now", 30000); }},
    // A whole key frame every 20 s among broken ones: its pictures do not start the broken key frames'
    // excuse anew, so it ends within the bound of a stream whose key frames are all broken (never before:
    // one every 33 s showed 4 pictures in 120 s).
    {"h264_rare_picture", 150, [](Play& p) { frozenEnds(p, "h264_rare_picture", "event whole_key", 60000); }},
    // A recovery point's whole I picture after a partial key frame, then P pictures that move the partial
    // one: nothing of it is shown (559 pictures of the decoder's fill were), and it ends as unreadable.
    {"h264_recovery_point", 150, [](Play& p) { nothingDecodes(p, "h264_recovery_point"); }},
    // A P picture handed out ahead of the partial picture it refers to: never shown, while the stream's
    // whole pictures before it are (66,252 of 76,800 samples of such a picture were not the stream's own).
    {"h264_reorder_partial", 150,
     [](Play& p) {
       p.open();
       ShownPictures pictures(p);
       ASSERT_TRUE(p.waitState(SessionState::connected, 60000)) << outcome(*p.session);
       // Five of its key frames' runs at least.
       spinUntil([&] { return pictures.shown >= 25 || p.session->state() != SessionState::connected || !p.host.alive(); }, 60000);
       std::printf("hostile-host h264_reorder_partial: %s, %d pictures shown, %lld samples in them not the stream's own\n",
                   outcome(*p.session).c_str(), pictures.shown.load(), static_cast<long long>(pictures.foreign.load()));
       EXPECT_EQ(outcome(*p.session), "SessionState.connected -") << p.session->endReason().toStdString();
       EXPECT_GE(pictures.shown.load(), 25);
       EXPECT_EQ(pictures.foreign.load(), 0) << "a picture built on a partial one was shown";
     }},
    // Parameter sets the viewer cannot read, alone, before a key frame and in fragments: each a dropped
    // unit (one ended the session 0.3 s later).
    {"h264_junk_sps", 150,
     [](Play& p) { goesOn(p, "h264_junk_sps", [&] { return p.host.saw("event junk_sps_sent 3"); }, false); }},
    // A 16384x16384 sequence parameter set under an id no PPS names, alone and before a key frame's own
    // sets: no picture uses it, so the session and its pictures go on (it ended at 2 s as too large).
    {"h264_unused_sps", 150,
     [](Play& p) { goesOn(p, "h264_unused_sps", [&] { return p.host.saw("event unused_sps_sent 2"); }, false); }},
    // The same set, then a PPS that names it and a picture that refers to it: too large, as before.
    {"h264_used_sps", 150,
     [](Play& p) {
       ASSERT_NO_FATAL_FAILURE(connectHonestly(p));
       expectFailedWith(p, "err_video_too_large", 30000);
       EXPECT_TRUE(p.host.saw("event used_sps_sent")) << "ended before the set was used";
     }},
};

class HostileHostTest : public HostileHostSuite {};

TEST_P(HostileHostTest, Row) { play(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Video, HostileHostTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelk::app
