#include "repeats.hpp"

#include <vector>

#include "zelk/cat.hpp"

namespace zelk::rtc::detail {

std::string repeat_count_line(std::string_view message, std::uint64_t repeats) {
  return cat(message, " (repeated ", repeats, repeats == 1 ? " more time)" : " more times)");
}

void RepeatFilter::pass(LogLevel level, std::string_view target, std::string_view message, Clock::time_point now,
                        const Write& write) {
  struct Line {
    LogLevel level;
    std::string target, text;
  };
  if (level != LogLevel::error && level != LogLevel::warn) return write(level, target, message);
  std::vector<Line> out;
  {
    std::lock_guard lock(mu_);
    // Windows that have ended: their counts are due now.
    if (now >= next_sweep_) {
      next_sweep_ = now + std::chrono::seconds(1);
      for (auto it = seen_.begin(); it != seen_.end();) {
        if (now - it->second.since < kWindow) {
          ++it;
          continue;
        }
        if (it->second.repeats)
          out.push_back({it->second.level, it->second.target, repeat_count_line(it->second.message, it->second.repeats)});
        it = seen_.erase(it);
      }
    }
    std::string key = cat(target, '\n', message);
    if (auto it = seen_.find(key); it != seen_.end()) {
      ++it->second.repeats;
    } else {
      // Past the limit (a stack printing ever-new texts) messages go through untracked.
      if (seen_.size() < kMaxTracked)
        seen_.emplace(std::move(key), Seen{level, std::string(target), std::string(message), now});
      out.push_back({level, std::string(target), std::string(message)});
    }
  }
  for (auto& l : out) write(l.level, l.target, l.text);
}

}  // namespace zelk::rtc::detail
