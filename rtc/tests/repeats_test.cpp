#include "repeats.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace zelk::rtc::detail {
namespace {

using namespace std::chrono_literals;
using Clock = RepeatFilter::Clock;

struct Written {
  std::vector<std::string> lines;
  RepeatFilter::Write fn() {
    return [this](LogLevel, std::string_view target, std::string_view message) {
      lines.push_back(std::string(target) + " " + std::string(message));
    };
  }
};

TEST(RepeatFilter, WritesTheFirstThenACountOncePerMinute) {
  RepeatFilter f;
  Written w;
  const auto t0 = Clock::time_point{} + 1h;
  // A message every 100 ms for two and a half minutes, as an element warning on every event does.
  for (int i = 0; i < 1500; ++i) f.pass(LogLevel::warn, "gst::basesink", "stream-start", t0 + i * 100ms, w.fn());
  EXPECT_EQ(w.lines, (std::vector<std::string>{
                         "gst::basesink stream-start",
                         "gst::basesink stream-start (repeated 599 more times)",
                         "gst::basesink stream-start",
                         "gst::basesink stream-start (repeated 599 more times)",
                         "gst::basesink stream-start",
                     }));
}

TEST(RepeatFilter, TellsMessagesAndTargetsApartAndCountsAQuietRepeatWithTheNextMessage) {
  RepeatFilter f;
  Written w;
  const auto t0 = Clock::time_point{} + 1h;
  f.pass(LogLevel::warn, "gst::a", "x", t0, w.fn());
  f.pass(LogLevel::warn, "gst::b", "x", t0, w.fn());
  f.pass(LogLevel::warn, "gst::a", "y", t0, w.fn());
  f.pass(LogLevel::warn, "gst::a", "x", t0 + 1s, w.fn());
  f.pass(LogLevel::warn, "gst::a", "y", t0 + 59s, w.fn());
  EXPECT_EQ(w.lines, (std::vector<std::string>{"gst::a x", "gst::b x", "gst::a y"}));
  // Long after: the held-back counts come with the next message; a message seen once has none.
  f.pass(LogLevel::error, "nice::libnice", "z", t0 + 10min, w.fn());
  std::sort(w.lines.begin() + 3, w.lines.end() - 1);
  EXPECT_EQ(w.lines, (std::vector<std::string>{"gst::a x", "gst::b x", "gst::a y", "gst::a x (repeated 1 more time)",
                                               "gst::a y (repeated 1 more time)", "nice::libnice z"}));
  // Everything is forgotten after its window: the same text is written again.
  f.pass(LogLevel::warn, "gst::a", "x", t0 + 11min, w.fn());
  EXPECT_EQ(w.lines.back(), "gst::a x");
}

TEST(RepeatFilter, ChattierLevelsAndMessagesPastTheTrackingLimitGoThrough) {
  RepeatFilter f;
  Written w;
  const auto t0 = Clock::time_point{} + 1h;
  for (auto level : {LogLevel::info, LogLevel::debug, LogLevel::trace})
    for (int i = 0; i < 3; ++i) f.pass(level, "gst::x", "same", t0, w.fn());
  EXPECT_EQ(w.lines.size(), 9u);
  w.lines.clear();
  for (std::size_t i = 0; i < RepeatFilter::kMaxTracked + 10; ++i)
    f.pass(LogLevel::warn, "gst::x", "message " + std::to_string(i), t0, w.fn());
  EXPECT_EQ(w.lines.size(), RepeatFilter::kMaxTracked + 10);
  f.pass(LogLevel::warn, "gst::x", "message " + std::to_string(RepeatFilter::kMaxTracked + 5), t0, w.fn());
  EXPECT_EQ(w.lines.size(), RepeatFilter::kMaxTracked + 11);  // untracked: not held back
  f.pass(LogLevel::warn, "gst::x", "message 0", t0, w.fn());
  EXPECT_EQ(w.lines.size(), RepeatFilter::kMaxTracked + 11);  // tracked: held back
}

}  // namespace
}  // namespace zelk::rtc::detail
