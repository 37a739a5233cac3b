#pragma once
// The host's one log stream: level, target (the module path, "zelk_host::session"), Turkish message.
//
//   ZLOG_INFO(kTarget, "hatalı şifre (", attempts, ")");
//
// The message pieces are only joined when the line passes the filter; below the most verbose level
// that any directive lets through, a call costs one relaxed atomic load.
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/cat.hpp"

namespace zelk::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// A filter: directives "level" or "target=level", comma-separated; the longest matching target prefix
// decides, a bare level is the fallback.
struct Filter {
  struct Directive {
    std::string target;  // empty: every target
    Level level;
  };
  std::vector<Directive> directives;
  // The most verbose level that passes for `target`, as its number; 0 when nothing passes.
  int decide(std::string_view target) const;
  Level most_verbose() const;
};

std::optional<Filter> parse_filter(std::string_view text);
// "info" for everything, "warn" for the WebRTC stack's own targets.
Filter default_filter();

inline std::atomic<int> g_max_level{0};

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// The line layout shared by console and file, without line end; colours only when asked.
std::string format_line(Level level, std::string_view target, std::string_view message, bool colour,
                        std::int64_t unix_micros);

// Installs the filter and the outputs: the console (coloured unless NO_COLOR is set to a non-empty
// value) and, when it can be opened for appending, `folder`/`file_name`. The filter comes from ZELK_LOG
// when that is set and valid, else the default. Called once per process.
void init(const std::filesystem::path& folder, const std::string& file_name);

// Tests: receive every line that passes `filter` instead of the real outputs (nullptr restores).
using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_sink_for_tests(Sink sink, Filter filter = Filter{{{"", Level::Trace}}});

}  // namespace zelk::log

#define ZLOG(level, target, ...)                                                                  \
  do {                                                                                            \
    if (static_cast<int>(level) <= ::zelk::log::g_max_level.load(std::memory_order_relaxed) &&     \
        ::zelk::log::enabled(level, target))                                                      \
      ::zelk::log::write(level, target, ::zelk::cat(__VA_ARGS__));                                 \
  } while (0)
#define ZLOG_ERROR(target, ...) ZLOG(::zelk::log::Level::Error, target, __VA_ARGS__)
#define ZLOG_WARN(target, ...) ZLOG(::zelk::log::Level::Warn, target, __VA_ARGS__)
#define ZLOG_INFO(target, ...) ZLOG(::zelk::log::Level::Info, target, __VA_ARGS__)
#define ZLOG_DEBUG(target, ...) ZLOG(::zelk::log::Level::Debug, target, __VA_ARGS__)
#define ZLOG_TRACE(target, ...) ZLOG(::zelk::log::Level::Trace, target, __VA_ARGS__)
