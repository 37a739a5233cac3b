// The viewer session against a scripted host (zelk_hostile_host, on the project's WebRTC layer) that
// speaks the protocol honestly except in one thing per row. Each row checks how the session ends up, and
// that the viewer process stayed within bounds while it played: resident memory, threads (back to where
// they were), the event loop's longest pause, and the size of what it stores about the host.
//
// A row that runs away (memory or threads far past any bound) ends the whole process at once, so a
// broken viewer cannot take the machine with it; the line printed names the row.
#include <gtest/gtest.h>

#include "hostile_fixture.hpp"

namespace zelk::app {
namespace {

using namespace hostile_test;
using testing::spinFor;
using testing::spinUntil;

// Connected, then the host's stream plays for `ms`: the viewer keeps the session, or drops it with a
// decoding error, never more.
void watch(Play& p, int ms) {
  std::int64_t backlog = 0;
  QTimer sample;
  QObject::connect(&sample, &QTimer::timeout, [&] { backlog = std::max(backlog, SessionProbe::decodeBacklog(*p.session)); });
  sample.start(50);
  spinUntil([&] { return p.session->state() != SessionState::connected; }, ms);
  p.maxBacklog = backlog;
  const SessionStats& st = p.session->stats();
  std::printf("hostile-host video: decoder %s, %lld received, %lld decoded, longest queue %lld, %dx%d\n",
              st.decoder.toStdString().c_str(), static_cast<long long>(st.framesReceived),
              static_cast<long long>(st.framesDecoded), static_cast<long long>(backlog),
              p.session->renderer()->videoWidth(), p.session->renderer()->videoHeight());
  EXPECT_EQ(toString(p.session->state()), toString(SessionState::connected)) << outcome(*p.session);
}

void connectThenWatch(Play& p, int ms) {
  ASSERT_NO_FATAL_FAILURE(connectHonestly(p));
  watch(p, ms);
}

// Connected, then the host's stream declares pictures larger than a viewer decodes (`err_video_too_large`),
// or in a form it cannot show or read (`err_video_unreadable`): the session ends with that video error
// before the pictures take the memory.
void refusedVideo(Play& p, const char* key = "err_video_too_large") {
  ASSERT_NO_FATAL_FAILURE(connectHonestly(p));
  expectFailedWith(p, key, 30000);
}

// The host answers the session's first thumbnail request only after calling its proof in question (a new
// challenge, or a refusal out of the blue that the test follows with a retry), and once more after the
// viewer has proved itself again, followed by a picture size that shows both answers have been read.
// Neither is taken: the card keeps what it showed and no picture is stored.
void lateThumbnail(Play& p, bool refused) {
  ASSERT_NO_FATAL_FAILURE(connectHonestly(p));
  // The first request goes out four seconds into the session.
  ASSERT_TRUE(spinUntil([&] { return p.host.saw("event thumb_trapped") || !p.host.alive(); }, 60000));
  if (refused) {
    ASSERT_NO_FATAL_FAILURE(expectFailedWith(p, "err_wrong_password", 30000));
    p.session->retryAuth("pw");
  }
  const auto over = [&] {
    return p.session->state() == SessionState::failed || p.session->state() == SessionState::closed || !p.host.alive();
  };
  ASSERT_TRUE(spinUntil([&] { return p.session->videoWidth() > 0 || over(); }, 60000)) << outcome(*p.session);
  ASSERT_EQ(outcome(*p.session), "SessionState.connected -");
  std::printf("hostile-host %s: 2 answers to the request outstanding when the proof %s, %d taken, thumbs/ %lld B\n",
              refused ? "thumb_after_auth_fail" : "thumb_after_challenge", refused ? "failed" : "was called again",
              p.thumbsTaken, static_cast<long long>(p.thumbBytes()));
  EXPECT_EQ(p.thumbsTaken, 0);
  EXPECT_EQ(p.thumbBytes(), 0);
  EXPECT_TRUE(p.shownThumb.isNull()) << "the card shows the host's late picture";
}

// The host says auth_ok before the viewer's proof for its newest challenge has gone out, then sends what
// a connected viewer takes (clipboard texts, a picture size, a stream): the attempt fails as a failed
// connection, and none of it reaches the user. Once failed, the session takes nothing more.
void unprovenAuthOk(Play& p, const char* row) {
  p.open();
  QObject guard;
  std::atomic<int> shown{0};
  QObject::connect(p.session->renderer(), &VideoRenderer::frameReady, &guard, [&](int, int) { ++shown; });
  ASSERT_NO_FATAL_FAILURE(expectFailedWith(p, "err_failed", 60000));
  std::printf("hostile-host %s: %s, ever connected %d, clipboard texts taken %lld, units decoded %llu, shown %d\n", row,
              outcome(*p.session).c_str(), p.everConnected ? 1 : 0, static_cast<long long>(p.clipboardTexts.size()),
              static_cast<unsigned long long>(SessionProbe::decoderReceived(*p.session)), shown.load());
  EXPECT_FALSE(p.everConnected);
  EXPECT_TRUE(p.clipboardTexts.isEmpty());
  EXPECT_EQ(SessionProbe::decoderReceived(*p.session), 0u);
  EXPECT_EQ(p.session->videoWidth(), 0);
  EXPECT_TRUE(p.session->monitors().isEmpty());
  EXPECT_EQ(shown.load(), 0);
}

// The key-frame requests the host heard while a row played ("event request control|rtcp <ms>"), from
// the first one on for five seconds of the host's clock, or until the session ends. A control message and
// the RTCP request that goes out with it are one request (the RTCP one may trail it a little); the stack's
// own RTCP requests count on their own. Together they keep one pace.
void expectOneKeyframePace(Play& p) {
  ASSERT_NO_FATAL_FAILURE(connectHonestly(p));
  constexpr long long kWindowMs = 5000, kGapMs = 300, kTwinMs = 100;
  struct Heard {
    std::vector<long long> control, rtcp;
  };
  const auto heard = [&] {
    Heard h;
    long long first = -1;
    for (const QString& line : p.host.lines()) {
      const QStringList f = line.split(' ');
      if (f.size() != 4 || f[0] != QLatin1String("event") || f[1] != QLatin1String("request")) continue;
      const long long at = f[3].toLongLong();
      if (first < 0) first = at;
      if (at - first < kWindowMs) (f[2] == QLatin1String("control") ? h.control : h.rtcp).push_back(at);
    }
    return h;
  };
  const auto ended = [&] { return p.session->state() != SessionState::connected || !p.host.alive(); };
  spinUntil([&] { return !heard().rtcp.empty() || !heard().control.empty() || ended(); }, 60000);
  // The window, and what is still on its way.
  spinUntil(ended, kWindowMs + 500);
  const Heard h = heard();
  int twins = 0;
  std::vector<bool> taken(h.rtcp.size(), false);
  for (long long c : h.control)
    for (std::size_t i = 0; i < h.rtcp.size(); ++i)
      if (!taken[i] && h.rtcp[i] >= c - kTwinMs && h.rtcp[i] <= c + kTwinMs) {
        taken[i] = true;
        ++twins;
        break;
      }
  const int requests = static_cast<int>(h.control.size() + h.rtcp.size()) - twins;
  std::printf("hostile-host keyframe_pace: %zu control messages and %zu RTCP requests (%d requests) in %lld ms: "
              "%.1f messages a second\n",
              h.control.size(), h.rtcp.size(), requests, kWindowMs,
              double(h.control.size() + h.rtcp.size()) * 1000.0 / double(kWindowMs));
  EXPECT_GE(requests, 3) << "the viewer stopped asking";
  EXPECT_LE(requests, static_cast<int>(kWindowMs / kGapMs) + 2);
}

const Row kRows[] = {
    {"honest", 150, [](Play& p) { ASSERT_NO_FATAL_FAILURE(connectHonestly(p)); }},
    {"lying_fingerprint", 150,
     [](Play& p) {
       p.open();
       expectFailedWith(p, "err_failed", 35000);
       EXPECT_FALSE(p.everConnected);
       EXPECT_FALSE(p.host.saw("event control auth")) << "the viewer answered a host it could not verify";
     }},
    {"h264_huge_refs", 150, [](Play& p) { refusedVideo(p); }},
    {"h264_444_14bit", 150, [](Play& p) { refusedVideo(p); }},
    {"h264_422_10bit", 150, [](Play& p) { refusedVideo(p, "err_video_unreadable"); }},
    {"h264_reorder_16", 150, [](Play& p) { refusedVideo(p); }},
    {"av1_65536", 150, [](Play& p) { refusedVideo(p); }},
    {"av1_16384", 150, [](Play& p) { refusedVideo(p); }},
    // A sequence the check cannot read, behind an OBU it cannot take apart, never reaches the codec (its
    // pictures would neither fit the bound nor be shown): each unit is dropped, and the stream ends as
    // unreadable.
    {"av1_hidden_444", 150, [](Play& p) { refusedVideo(p, "err_video_unreadable"); }},
    // Bytes that are no video at all are not a picture too large: the user is told it cannot be decoded.
    {"random_units", 150, [](Play& p) { refusedVideo(p, "err_video_unreadable"); }},
    // Slices that carry nothing readable and no parameter set: nothing ever decodes, while units keep
    // coming and the viewer keeps asking for key frames.
    {"h264_random", 150, [](Play& p) { nothingDecodes(p, "h264_random"); }},
    // Never a key frame: the depayloader drops every unit before the decoder while it waits for one.
    {"h264_p_junk", 150, [](Play& p) { nothingDecodes(p, "h264_p_junk"); }},
    // A key frame that does not decode, then a burst that overflows the decoding queue: every unit after
    // it is dropped while the viewer waits for a key frame.
    {"h264_idr_burst", 400, [](Play& p) { nothingDecodes(p, "h264_idr_burst"); }},
    // Slices the decoder makes pictures of with nothing of them decoded, or concealing their junk.
    {"h264_concealed", 150, [](Play& p) { nothingDecodes(p, "h264_concealed"); }},
    // Its pictures with three references, the decoded copies on their way to the screen and the
    // converted image are more than the decoder's memory bound: the stream is refused before any of them
    // is allocated.
    {"h264_8192_refs3", 150, [](Play& p) { refusedVideo(p); }},
    // Fragment middles that go on without end, each under a timestamp and marker of its own: units that
    // arrive whole and from which nothing comes, while the viewer keeps no more of them than its bound.
    {"endless_fu", 180, [](Play& p) { nothingDecodes(p, "endless_fu"); }},
    {"decode_flood", 400,
     [](Play& p) {
       ASSERT_NO_FATAL_FAILURE(connectHonestly(p));
       // The host answers requests for a key frame until the viewer has decoded one: a loss on a starved
       // loopback is not what the row is about.
       ASSERT_TRUE(spinUntil([&] {
         return p.session->stats().keyFramesDecoded >= 1 || p.session->state() != SessionState::connected || !p.host.alive();
       }, 120000)) << "no key frame decoded";
       p.host.command("key_decoded");
       watch(p, 10000);
       // Units behind the decoder wait in a bounded queue; the rest are dropped.
       EXPECT_LE(p.maxBacklog, 120);
     }},
    // The largest pictures a viewer takes, faster than it decodes them: it drops what waits, asks for a
    // key frame as WebRTC viewers do (a picture-loss indication, counted in its statistics) and goes on
    // from the host's answer instead of staying frozen.
    {"pli_8192", 800,
     [](Play& p) {
       ASSERT_NO_FATAL_FAILURE(connectHonestly(p));
       const SessionStats& st = p.session->stats();
       spinUntil([&] {
         return (p.host.saw("event key_sent") && st.keyFramesDecoded >= 2 && st.pliCount >= 1) ||
                p.session->state() != SessionState::connected || !p.host.alive();
       }, 120000);
       std::printf("hostile-host pli_8192: %lld received, %lld decoded, %lld key frames decoded, PLI count %lld\n",
                   static_cast<long long>(st.framesReceived), static_cast<long long>(st.framesDecoded),
                   static_cast<long long>(st.keyFramesDecoded), static_cast<long long>(st.pliCount));
       EXPECT_EQ(outcome(*p.session), "SessionState.connected -");
       EXPECT_TRUE(p.host.saw("event pli")) << "the viewer never asked the sender for a key frame";
       EXPECT_GE(st.pliCount, 1);
       EXPECT_GE(st.keyFramesDecoded, 2) << "the picture stayed frozen";
     }},
    // A host that never sends the key frame the viewer waits for: the viewer drops every unit, and its
    // requests keep one pace, whichever part of it asks.
    {"keyframe_pace", 150, [](Play& p) { expectOneKeyframePace(p); }},
    // An honest host on a path that loses some of its packets and does not retransmit them: its key
    // frames never arrive whole, and the whole units between them refer to what was lost. None of it shows
    // that the stream cannot be read: the session stays, asking for key frames (it ended as unreadable
    // after about 5 s when the units dropped while waiting for the first picture counted).
    {"lossy_honest", 150,
     [](Play& p) {
       ASSERT_NO_FATAL_FAILURE(connectHonestly(p));
       // The host says so before its answer goes out, which the viewer may have taken first.
       ASSERT_TRUE(spinUntil([&] { return p.host.saw("event repairs_lost") || !p.host.alive(); }, 30000) &&
                   p.host.saw("event repairs_lost"))
           << "the viewer's offer named no repair stream to lose";
       ASSERT_NO_FATAL_FAILURE(watch(p, 12000));
       // The viewer keeps asking and the host keeps answering, however slowly a loaded machine lets the
       // requests and the answers come: each answer is another key frame lost in part.
       const SessionStats& st = p.session->stats();
       const auto keysSent = [&] { return p.host.lines().count(QStringLiteral("event key_sent")) - 1; };
       spinUntil([&] { return keysSent() >= 5 || p.session->state() != SessionState::connected || !p.host.alive(); }, 120000);
       std::printf("hostile-host lossy_honest: %lld key frames sent on request, %lld requests for one seen, %lld repairs "
                   "asked, %lld received\n",
                   static_cast<long long>(keysSent()),
                   static_cast<long long>(p.host.lines().count(QStringLiteral("event control keyframe")) +
                                          p.host.lines().count(QStringLiteral("event pli"))),
                   static_cast<long long>(st.nackCount), static_cast<long long>(st.retransmittedPacketsReceived));
       EXPECT_EQ(outcome(*p.session), "SessionState.connected -");
       EXPECT_GE(keysSent(), 5);
       EXPECT_EQ(st.retransmittedPacketsReceived, 0) << "a lost packet was sent again";
     }},
    // A key frame that codes one macroblock of 300: never shown, and the stream ends as unreadable.
    {"h264_partial_key", 150, [](Play& p) { nothingDecodes(p, "h264_partial_key"); }},
    // The same, with P units that each end with an IDR slice the decoder refuses: a key frame is one the
    // decoder made, so nothing built on the partial one is shown either (394-426 pictures were, when the
    // NAL types a unit carried made it a key frame).
    {"h264_fake_key", 150, [](Play& p) { nothingDecodes(p, "h264_fake_key"); }},
    // The junk of h264_p_junk with a packet lost from the first unit, and from every unit: a loss excuses
    // what it touched, not the stream for good (both stayed connected for minutes).
    {"h264_p_junk_gap", 150, [](Play& p) { nothingDecodes(p, "h264_p_junk_gap"); }},
    {"h264_p_junk_gap_each", 150, [](Play& p) { nothingDecodes(p, "h264_p_junk_gap_each"); }},
    // Packets of NAL unit types 24 to 31 among an honest stream's, one of each, in turn (types 26 and 27
    // made the depayloader fail and ended the session), and junk whose repairs the viewer asks for.
    {"nal_types_24_31", 150,
     [](Play& p) { goesOn(p, "nal_types_24_31", [&] { return p.host.saw("event nal_type_sent 31"); }); }},
    {"junk_repairs", 150,
     [](Play& p) { goesOn(p, "junk_repairs", [&] { return p.session->stats().retransmittedPacketsReceived >= 20; }); }},
    // AV1 units the depayloader drops, each whole: unreadable.
    {"av1_forbidden", 150, [](Play& p) { nothingDecodes(p, "av1_forbidden"); }},
    // auth_ok before any challenge, right behind one, and right after a second one.
    {"auth_ok_unasked", 150, [](Play& p) { unprovenAuthOk(p, "auth_ok_unasked"); }},
    {"auth_ok_while_proving", 150, [](Play& p) { unprovenAuthOk(p, "auth_ok_while_proving"); }},
    {"auth_ok_rechallenged", 150, [](Play& p) { unprovenAuthOk(p, "auth_ok_rechallenged"); }},
    // The host challenges again once the pictures play and refuses the answer: until the retry on the
    // same connection passes, the viewer decodes nothing of what the host keeps sending.
    {"rechallenge_after_ok", 150,
     [](Play& p) {
       std::atomic<int> shown{0};
       ASSERT_NO_FATAL_FAILURE(connectHonestly(p));
       // The decoding thread hands the pictures over; counted there, before anything is queued.
       QObject::connect(p.session->renderer(), &VideoRenderer::frameReady, [&](int, int) { ++shown; });
       ASSERT_TRUE(spinUntil([&] { return shown > 0 || p.session->state() != SessionState::connected; }, 30000));
       expectFailedWith(p, "err_wrong_password", 60000);
       const int atFail = shown;
       // A second of the stream reaches the viewer's connection after the refusal.
       const std::int64_t receivedAtFail = p.session->stats().framesReceived;
       ASSERT_TRUE(spinUntil([&] { return p.session->stats().framesReceived >= receivedAtFail + 30 || !p.host.alive(); }, 30000))
           << "the stream did not go on after the refusal";
       std::printf("hostile-host rechallenge_after_ok: %d pictures before auth_fail, %d after it while %lld units came\n",
                   atFail, shown - atFail,
                   static_cast<long long>(p.session->stats().framesReceived - receivedAtFail));
       EXPECT_EQ(shown, atFail) << "pictures shown after the proof failed";
       EXPECT_EQ(SessionProbe::decoderReceived(*p.session), 0u) << "units decoded after the proof failed";
       p.session->retryAuth("pw");
       ASSERT_TRUE(p.waitState(SessionState::connected, 60000)) << outcome(*p.session);
       // The host says so once the answer has gone out, which the viewer may have taken first.
       EXPECT_TRUE(spinUntil([&] { return p.host.saw("event auth_ok_again") || !p.host.alive(); }, 30000));
       EXPECT_TRUE(spinUntil([&] { return shown > atFail || p.session->state() != SessionState::connected; }, 30000))
           << "no picture after the retry passed";
     }},
    {"auth_burst", 150,
     [](Play& p) {
       p.open();
       // One derivation at a time, and a host that keeps challenging is a failing host.
       expectFailedWith(p, "err_failed", 30000);
       EXPECT_FALSE(p.everConnected);
     }},
    {"thumb_flood", 200,
     [](Play& p) {
       connectThenWatch(p, 6000);
       // The first request goes out four seconds into the session; its picture may come later on a
       // loaded machine.
       spinUntil([&] { return !p.shownThumb.isNull() || p.session->state() != SessionState::connected; }, 30000);
       EXPECT_FALSE(p.shownThumb.isNull()) << "no thumbnail was taken at all";
       // One picture per request the viewer sent; the host's own pictures in between are dropped.
       const auto asked = p.host.lines().count(QStringLiteral("event control thumb"));
       EXPECT_GE(asked, 1);
       EXPECT_LE(p.thumbsTaken, asked);
     }},
    {"thumb_invalid", 300,
     [](Play& p) {
       // Past the first request, whose answer is the oversized picture.
       connectThenWatch(p, 6000);
       spinUntil([&] { return p.thumbsTaken >= 1 || p.session->state() != SessionState::connected; }, 30000);
       EXPECT_GE(p.thumbsTaken, 1);
     }},
    {"clipboard_flood", 300,
     [](Play& p) {
       QElapsedTimer watched;
       watched.start();
       connectThenWatch(p, 6000);
       spinUntil([&] { return p.clipboardEvents > 0 || p.session->state() != SessionState::connected; }, 30000);
       // A few texts a second at most reach the screen, the newest of a burst among them.
       EXPECT_GT(p.clipboardEvents, 0);
       EXPECT_LE(p.clipboardEvents, (watched.elapsed() / 1000 + 4) * 8);
     }},
    // The host's clipboard before its challenge, while the viewer proves and after the proof was refused
    // never reaches the user; once a retry has passed, it does.
    {"clipboard_unproven", 150,
     [](Play& p) {
       p.open();
       ASSERT_NO_FATAL_FAILURE(expectFailedWith(p, "err_wrong_password", 60000));
       ASSERT_TRUE(spinUntil([&] { return p.host.sawPrefix("event clips after_fail") || !p.host.alive(); }, 30000));
       p.session->retryAuth("pw");
       ASSERT_TRUE(p.waitState(SessionState::connected, 60000)) << outcome(*p.session);
       spinUntil([&] { return !p.clipboardTexts.isEmpty() || p.session->state() != SessionState::connected; }, 30000);
       const auto taken = [&](const char* prefix) {
         return static_cast<int>(std::count_if(p.clipboardTexts.begin(), p.clipboardTexts.end(),
                                               [&](const QString& t) { return t.startsWith(QLatin1String(prefix)); }));
       };
       std::printf("hostile-host clipboard_unproven: texts taken before the challenge %d, while proving %d, after "
                   "auth_fail %d (of 3 each), once connected %d (of 1)\n",
                   taken("BEFORE-CHALLENGE"), taken("WHILE-PROVING"), taken("AFTER-FAIL"), taken("CONNECTED"));
       for (const char* moment : {"before_challenge", "while_proving", "after_fail"})
         EXPECT_TRUE(p.host.saw(std::string("event clips ") + moment + " 3")) << p.host.lines().join(" | ").toStdString();
       EXPECT_EQ(p.clipboardTexts, QStringList{QStringLiteral("CONNECTED-0")});
     }},
    {"thumb_after_challenge", 150, [](Play& p) { lateThumbnail(p, false); }},
    {"thumb_after_auth_fail", 150, [](Play& p) { lateThumbnail(p, true); }},
    {"long_host_name", 150,
     [](Play& p) {
       connectThenWatch(p, 500);
     }},
    {"long_wol", 150,
     [](Play& p) {
       connectThenWatch(p, 500);
     }},
    {"hello_flood", 150,
     [](Play& p) {
       p.open();
       expectFailedWith(p, "err_failed", 20000);
     }},
    {"binary_flood", 150,
     [](Play& p) {
       p.open();
       expectFailedWith(p, "err_failed", 20000);
     }},
    {"huge_frames", 200,
     [](Play& p) {
       p.open();
       expectFailedWith(p, "err_failed", 30000);
     }},
    {"candidate_flood", 150,
     [](Play& p) {
       p.open();
       expectFailedWith(p, "err_failed", 30000);
     }},
    {"tcp_close", 150,
     [](Play& p) {
       ASSERT_NO_FATAL_FAILURE(connectHonestly(p));
       ASSERT_TRUE(spinUntil([&] { return p.host.saw("event tcp_closed") || !p.host.alive(); }, 30000));
       // The media path is the session; the signalling socket was only its way in.
       spinUntil([&] { return p.session->state() != SessionState::connected; }, 4000);
       EXPECT_EQ(outcome(*p.session), "SessionState.connected -");
       EXPECT_FALSE(p.host.sawPrefix("event peer_state failed"));
     }},
    {"ws_late", 150,
     [](Play& p) {
       p.open(p.host.latePort());
       expectFailedWith(p, "err_failed", 15000);
       // The host completes the upgrade five seconds later: the failed session must not come back.
       spinUntil([&] { return p.host.saw("event late_relayed") || p.host.saw("event late_gone"); }, 10000);
       spinUntil([&] { return p.host.saw("event offer"); }, 4000);
       EXPECT_FALSE(p.host.saw("event offer")) << "a timed-out socket still negotiated";
       EXPECT_EQ(outcome(*p.session), "SessionState.failed err_failed");
     }},
    {"retry_after_end", 150,
     [](Play& p) {
       p.open();
       ASSERT_TRUE(p.waitState(SessionState::failed, 20000)) << outcome(*p.session);
       EXPECT_EQ(p.session->error().value_or(""), QString("err_wrong_password"));
       ASSERT_TRUE(spinUntil([&] { return p.host.saw("event peer_closed") || !p.host.alive(); }, 30000));
       // The host's end reaches the viewer as its control channel closing.
       EXPECT_TRUE(spinUntil([&] { return !SessionProbe::controlOpen(*p.session); }, 15000));
       p.session->retryAuth("pw2");
       expectFailedWith(p, "err_failed", 30000);
     }},
    {"many_channels", 32,
     [](Play& p) {
       const int before = threadCount();
       int peak = before;
       QTimer sample;
       QObject::connect(&sample, &QTimer::timeout, [&] { peak = std::max(peak, threadCount()); });
       sample.start(20);
       p.open();
       // An honest host opens no channel toward the viewer: the first one fails the session, and its
       // teardown ends the stack's threads for all of them.
       expectFailedWith(p, "err_failed", 60000);
       ASSERT_TRUE(spinUntil([&] { return p.host.sawPrefix("event extra_opened") || !p.host.alive(); }, 30000))
           << p.host.lines().join(" | ").toStdString();
       std::printf("hostile-host many_channels: viewer threads %d before the session, peak %d\n", before, peak);
       EXPECT_LE(peak, before + kSessionThreads);
     }},
    // The host ends the session: the viewer shows it as closed and lets the connection's threads go at
    // once, while its tab (the session object) still shows the end.
    {"host_ends", 150,
     [](Play& p) {
       const int before = threadCount();
       ASSERT_NO_FATAL_FAILURE(connectHonestly(p));
       ASSERT_TRUE(p.waitState(SessionState::closed, 30000)) << outcome(*p.session);
       EXPECT_EQ(p.session->error().value_or(""), QString("closed"));
       const int bound = std::max(before, HostileHostTestBaseline::threads);
       EXPECT_TRUE(spinUntil([&] { return threadCount() <= bound; }, 15000))
           << threadCount() << " threads while the ended session is still shown, " << bound << " before it";
     }},
    {"close_frame", 150,
     [](Play& p) {
       ASSERT_NO_FATAL_FAILURE(connectHonestly(p));
       p.finish();
       ASSERT_TRUE(spinUntil([&] { return p.host.sawPrefix("event ws_closed") || !p.host.alive(); }, 30000));
       EXPECT_TRUE(p.host.saw("event ws_closed 1000")) << p.host.lines().join(" | ").toStdString();
     }},
};

class HostileHostTest : public HostileHostSuite {};

TEST_P(HostileHostTest, Row) { play(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Variants, HostileHostTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelk::app
