#pragma once
// The library's one housekeeping thread ("zelk-rtc"). Work that may block on the stack (state changes,
// pad requests, latency recalculation, socket options) runs here, never on a stack thread (blocking
// there can deadlock the stack) and never on the caller's thread (whose methods must return at once).
#include <chrono>
#include <functional>

namespace zelk::rtc::detail {

void post(std::function<void()> job);
void post_after(std::chrono::milliseconds delay, std::function<void()> job);

}  // namespace zelk::rtc::detail
