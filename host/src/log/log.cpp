#include "log/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "zelk/text.hpp"

namespace zelk::log {
namespace {

// Targets of the WebRTC stack (GStreamer and libnice, as the rtc layer forwards them) held at "warn".
constexpr std::string_view kStackTargets[] = {"gst", "webrtc", "nice"};

struct Outputs {
  std::mutex mutex;  // guards everything below and serialises whole lines
  Filter filter;
  bool console = false;
  bool colour = false;
  int file_fd = -1;
  Sink sink;
};

Outputs& outputs() {
  // Never destroyed: threads the host does not own (the media stack's) may log while the exit
  // handlers run.
  static Outputs* o = new Outputs();
  return *o;
}

std::optional<Level> parse_level(std::string_view s) {
  const std::string l = text::ascii_lower(s);
  if (l == "error") return Level::Error;
  if (l == "warn") return Level::Warn;
  if (l == "info") return Level::Info;
  if (l == "debug") return Level::Debug;
  if (l == "trace") return Level::Trace;
  return std::nullopt;
}

void publish(const Filter& f) { g_max_level.store(static_cast<int>(f.most_verbose()), std::memory_order_relaxed); }

const char* level_text(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?????";
}

const char* level_colour(Level l) {
  switch (l) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

std::int64_t now_micros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Messages carry texts from outside (peers' labels and errors, file names, library output): control
// characters and bytes that are not UTF-8 are written as escapes, so one event stays one line and
// cannot forge another or send terminal sequences.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const char32_t c = text::next_char(text, i);
    const bool bad_byte = c == 0xFFFD && i - at == 1;
    if (!bad_byte && c >= 0x20 && c != 0x7F && !(c >= 0x80 && c <= 0x9F)) {
      out.append(text.substr(at, i - at));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c >= 0x80 && !bad_byte) {
      out += cat("\\u00", kHex[c >> 4], kHex[c & 15]);
    } else {
      const auto b = static_cast<unsigned char>(text[at]);
      out += cat("\\x", kHex[b >> 4], kHex[b & 15]);
    }
  }
}

}  // namespace

int Filter::decide(std::string_view target) const {
  // The longest matching target prefix wins; a bare level covers the rest; nothing matched is off.
  int level = 0;
  std::size_t best = 0;
  bool by_target = false;
  for (const auto& d : directives) {
    if (d.target.empty()) {
      if (!by_target) level = static_cast<int>(d.level);
    } else if (target.substr(0, d.target.size()) == d.target && (!by_target || d.target.size() >= best)) {
      best = d.target.size();
      level = static_cast<int>(d.level);
      by_target = true;
    }
  }
  return level;
}

Level Filter::most_verbose() const {
  Level v = Level::Error;
  for (const auto& d : directives)
    if (d.level > v) v = d.level;
  return v;
}

std::optional<Filter> parse_filter(std::string_view text) {
  Filter f;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    std::string_view part = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    part = text::trim(part);
    if (!part.empty()) {
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        auto l = parse_level(part);
        if (!l) return std::nullopt;
        f.directives.push_back({"", *l});
      } else {
        auto target = part.substr(0, eq);
        auto l = parse_level(part.substr(eq + 1));
        if (target.empty() || !l) return std::nullopt;
        f.directives.push_back({std::string(target), *l});
      }
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  if (f.directives.empty()) return std::nullopt;
  return f;
}

Filter default_filter() {
  Filter f;
  f.directives.push_back({"", Level::Info});
  for (auto t : kStackTargets) f.directives.push_back({std::string(t), Level::Warn});
  return f;
}

bool enabled(Level level, std::string_view target) {
  auto& o = outputs();
  std::lock_guard lock(o.mutex);
  if (!o.console && o.file_fd < 0 && !o.sink) return false;
  return static_cast<int>(level) <= o.filter.decide(target);
}

std::string format_line(Level level, std::string_view target, std::string_view message, bool colour,
                        std::int64_t unix_micros) {
  std::time_t secs = static_cast<std::time_t>(unix_micros / 1000000);
  long micros = static_cast<long>(unix_micros % 1000000);
  if (micros < 0) { micros += 1000000; --secs; }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  std::string line;
  line.reserve(message.size() + target.size() + 64);
  if (colour) {
    line += cat("\x1b[2m", stamp, "\x1b[0m ", level_colour(level), level_text(level), "\x1b[0m \x1b[2m");
    append_escaped(line, target);
    line += ":\x1b[0m ";
  } else {
    line += cat(stamp, " ", level_text(level), " ");
    append_escaped(line, target);
    line += ": ";
  }
  append_escaped(line, message);
  return line;
}

void write(Level level, std::string_view target, std::string_view message) {
  auto& o = outputs();
  const auto micros = now_micros();
  std::lock_guard lock(o.mutex);
  if (o.sink) {
    if (static_cast<int>(level) <= o.filter.decide(target)) o.sink(level, target, message);
    return;
  }
  if (o.console) {
    std::string line = format_line(level, target, message, o.colour, micros) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  if (o.file_fd >= 0) {
    std::string line = format_line(level, target, message, false, micros) + "\n";
    // One write per line on an O_APPEND descriptor keeps lines whole even with other writers.
    [[maybe_unused]] auto n = ::write(o.file_fd, line.data(), line.size());
  }
}

void init(const std::filesystem::path& folder, const std::string& file_name) {
  Filter filter = default_filter();
  if (const char* env = std::getenv("ZELK_LOG"); env && text::valid_utf8(env)) {
    if (auto f = parse_filter(env)) filter = std::move(*f);
  }
  const char* no_colour = std::getenv("NO_COLOR");
  bool colour = !(no_colour && *no_colour && text::valid_utf8(no_colour));
  int fd = ::open((folder / file_name).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  auto& o = outputs();
  std::lock_guard lock(o.mutex);
  o.filter = std::move(filter);
  o.console = true;
  o.colour = colour;
  if (o.file_fd >= 0) ::close(o.file_fd);
  o.file_fd = fd;
  publish(o.filter);
}

void set_sink_for_tests(Sink sink, Filter filter) {
  auto& o = outputs();
  std::lock_guard lock(o.mutex);
  o.sink = std::move(sink);
  o.filter = std::move(filter);
  publish(o.sink ? o.filter : Filter{});
  if (!o.sink) g_max_level.store(0, std::memory_order_relaxed);
}

}  // namespace zelk::log
