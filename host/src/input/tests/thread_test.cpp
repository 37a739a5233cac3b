#include <map>

#include <gtest/gtest.h>

#include "input/input.hpp"
#include "input/tests/fakes.hpp"

namespace zelk::input {
namespace {

using namespace platform;
using testing::FakeBackend;

capture::MonitorInfo monitor(std::int32_t left, std::int32_t w) { return testing::monitor(left, 0, w, 1080); }

// Queues the commands, then runs the thread body to its end on this thread.
void run(FakeBackend& backend, std::vector<InputCommand> commands, bool stop = true,
         capture::MonitorInfo start = monitor(0, 1920)) {
  auto [tx, rx] = sync::make_channel<InputCommand>(0);
  for (auto& c : commands) {
    ASSERT_EQ(tx.try_send(std::move(c)), sync::SendResult::Ok);
  }
  if (stop) {
    ASSERT_EQ(tx.try_send(Stop{}), sync::SendResult::Ok);
  }
  tx.reset();
  run_input_thread(std::move(rx), start, backend);
}

// What reached the system, one text per record: "key 1e up", "button 2", ...
std::vector<std::string> describe(const FakeBackend& b) {
  std::vector<std::string> out;
  char buf[64];
  for (const auto& call : b.sent)
    for (const auto& r : call) {
      if (auto* k = std::get_if<KeyRecord>(&r))
        std::snprintf(buf, sizeof buf, "key %x%s", k->scan ? k->scan : k->vk, (k->flags & kKeyUp) ? " up" : "");
      else {
        auto& m = std::get<MouseRecord>(r);
        if (m.flags & kMouseAbsolute)
          std::snprintf(buf, sizeof buf, "move %d", m.dx);
        else
          std::snprintf(buf, sizeof buf, "button %x", m.flags);
      }
      out.emplace_back(buf);
    }
  return out;
}

Event press(std::uint32_t hid, bool down = true) { return Event{Key{hid, down}}; }
Event button(std::uint8_t b, bool down = true) { return Event{MouseButton{b, down, std::nullopt, std::nullopt}}; }
Event release_all() { return Event{ReleaseAll{}}; }

using Lines = std::vector<std::string>;

TEST(InputThread, ReleaseAllLetsGoOfKeysNewestFirstThenButtonsOldestFirst) {
  FakeBackend b;
  // A, B, A again (auto-repeat), a right button, a left button, then release_all.
  run(b, {press(4), press(5), press(4), button(1), button(0), release_all()});
  EXPECT_EQ(describe(b), (Lines{"key 1e", "key 30", "key 1e", "button 8", "button 2",  //
                                "key 30 up", "key 1e up", "button 10", "button 4"}));
}

TEST(InputThread, SessionEndReleasesWhatIsHeld) {
  for (bool stop : {true, false}) {  // Stop, or every sender gone without it
    FakeBackend b;
    run(b, {press(225), button(0)}, stop);
    EXPECT_EQ(describe(b), (Lines{"key 2a", "button 2", "key 2a up", "button 4"})) << stop;
  }
  FakeBackend b;  // the session's own order: ReleaseAll, then Stop; the final release finds nothing
  run(b, {press(225), button(0), release_all()});
  EXPECT_EQ(describe(b), (Lines{"key 2a", "button 2", "key 2a up", "button 4"}));
}

TEST(InputThread, HeldListsFollowPressesNotDelivery) {
  FakeBackend b;
  // A release of a key that is not held still goes out; the unmapped usage 103 and button 7 are held
  // and released without reaching the system; a released key is not released again.
  run(b, {press(5, false), press(103), button(7), press(4), press(4, false), release_all()});
  EXPECT_EQ(describe(b), (Lines{"key 30 up", "key 1e", "key 1e up"}));
}

TEST(InputThread, PositionsFollowTheLatestMonitor) {
  FakeBackend b;
  b.env.screen = {-1920, 0, 3840, 1080};
  run(b, {Event{MouseMove{0, 0}}, Monitor{monitor(-1920, 1920)}, Event{MouseMove{0, 0}}}, true, monitor(0, 1920));
  EXPECT_EQ(describe(b), (Lines{"move 32776", "move 0"}));
}

TEST(InputThread, FailedEventIsRetriedOnceAfterAttaching) {
  FakeBackend b;
  b.fail_sends = 1;
  run(b, {press(4)});
  EXPECT_EQ(b.attaches, 2);  // at start and before the retry
  EXPECT_EQ(describe(b), (Lines{"key 1e", "key 1e", "key 1e up"}));

  FakeBackend twice;  // fails twice: dropped, but still held, and the thread goes on
  twice.fail_sends = 2;
  run(twice, {press(4), press(5), release_all()});
  EXPECT_EQ(describe(twice), (Lines{"key 1e", "key 1e", "key 30", "key 30 up", "key 1e up"}));

  FakeBackend text;  // a text tried again starts over, and a failed call does not stop the text
  text.fail_sends = 1;
  run(text, {Event{Text{"ab"}}}, false);  // a queue that ends without Stop: no teardown
  EXPECT_EQ(describe(text), (Lines{"key 1e", "key 1e up", "key 30", "key 30 up",  //
                                   "key 1e", "key 1e up", "key 30", "key 30 up"}));
}

TEST(InputThread, UnicodePausesAndEventEnds) {
  FakeBackend b;
  b.env.caps = true;
  run(b, {Event{Text{"ab"}}, Event{Wheel{0, 0}}}, false);
  EXPECT_EQ(b.pauses, (std::vector<std::chrono::milliseconds>(2, std::chrono::milliseconds(25))));
  EXPECT_EQ(b.sent.size(), 2u);
  EXPECT_EQ(b.events_ended, 2);  // a wheel without motion still ends its event
}

TEST(InputThread, SendsAfterTheEndAreRefused) {
  auto [tx, rx] = sync::make_channel<InputCommand>(0);
  ASSERT_EQ(tx.try_send(Stop{}), sync::SendResult::Ok);
  ASSERT_EQ(tx.try_send(press(4)), sync::SendResult::Ok);  // queued behind Stop: discarded
  FakeBackend b;
  run_input_thread(std::move(rx), monitor(0, 1920), b);
  EXPECT_TRUE(b.sent.empty());
  EXPECT_EQ(tx.try_send(press(4)), sync::SendResult::Closed);
}

// A paced text (Caps Lock on: every character goes as Unicode with its pause) while commands arrive:
// `arrive[n]` is queued during the pause after the (n+1)th character, then the queue ends.
Lines type_while(std::string text, std::map<int, std::vector<InputCommand>> arrive) {
  FakeBackend b;
  b.env.caps = true;
  auto [tx, rx] = sync::make_channel<InputCommand>(0);
  int pauses = 0;
  b.on_pause = [&, tx = &tx] {
    auto it = arrive.find(pauses++);
    if (it == arrive.end()) return;
    for (auto& c : it->second) EXPECT_EQ(tx->try_send(std::move(c)), sync::SendResult::Ok);
    arrive.erase(it);
    if (arrive.empty()) tx->reset();  // nothing more comes: the thread ends once it has done the rest
  };
  EXPECT_EQ(tx.try_send(press(225)), sync::SendResult::Ok);  // Shift held for the viewer
  EXPECT_EQ(tx.try_send(Event{Text{std::move(text)}}), sync::SendResult::Ok);
  run_input_thread(std::move(rx), monitor(0, 1920), b);
  return describe(b);
}

Event move(double x) { return Event{MouseMove{x, 0}}; }

TEST(InputThread, TeardownStopsATextAtTheNextCharacterAndDropsTheQueue) {
  // The session's teardown during the third character: ReleaseAll, Stop; what was queued before it
  // (a key, another text) is dropped with the rest of the text, and held keys are let go once.
  EXPECT_EQ(type_while("abcdef", {{2, {press(4), Event{Text{"xyz"}}, release_all(), Stop{}}}}),
            (Lines{"key 2a", "key 61", "key 61 up", "key 62", "key 62 up", "key 63", "key 63 up", "key 2a up"}));
}

TEST(InputThread, PointerMovesDoNotWaitBehindALongText) {
  // Moves with nothing else ahead of them go out between two characters; a key, and every move behind
  // it, keep their order after the text; a surrogate pair is never split.
  EXPECT_EQ(type_while("a\xF0\x9F\x98\x80" "b", {{0, {move(0), move(1)}}, {1, {press(4), move(0.5)}}}),
            (Lines{"key 2a", "key 61", "key 61 up", "move 0", "move 65535", "key d83d", "key d83d up", "key de00",
                   "key de00 up", "key 62", "key 62 up", "key 1e", "move 32768", "key 1e up", "key 2a up"}));
}

}  // namespace
}  // namespace zelk::input
