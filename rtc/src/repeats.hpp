#pragma once
// Holds back repeats of identical stack warnings and errors: a message is written the first time, its
// repeats within the following minute are only counted, and the count is written with the first stack
// message after that minute. An element that warns on every packet then adds at most two lines a
// minute. Chattier levels pass unchanged: a log filter that lets them through asks for all of them, and
// their ever-changing texts would only crowd out the warnings being tracked.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zelk/rtc/runtime.hpp"

namespace zelk::rtc::detail {

class RepeatFilter {
 public:
  using Clock = std::chrono::steady_clock;
  using Write = std::function<void(LogLevel, std::string_view target, std::string_view message)>;
  static constexpr auto kWindow = std::chrono::minutes(1);
  static constexpr std::size_t kMaxTracked = 512;

  // Writes through `write` what is due at `now`: counts of windows that have ended, then this message
  // unless it is a repeat inside its window. `write` runs without the filter's lock held.
  void pass(LogLevel level, std::string_view target, std::string_view message, Clock::time_point now,
            const Write& write);

 private:
  struct Seen {
    LogLevel level;
    std::string target, message;
    Clock::time_point since;
    std::uint64_t repeats = 0;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Seen> seen_;
  Clock::time_point next_sweep_{};
};

// "<message> (repeated <n> more times)"
std::string repeat_count_line(std::string_view message, std::uint64_t repeats);

}  // namespace zelk::rtc::detail
