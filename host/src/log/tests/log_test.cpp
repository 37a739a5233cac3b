#include "log/log.hpp"

#include <gtest/gtest.h>

namespace zelk::log {
namespace {

TEST(LogFilter, DefaultHoldsTheWebrtcStackAtWarn) {
  Filter f = default_filter();
  EXPECT_EQ(f.decide("zelk_host::session"), static_cast<int>(Level::Info));
  EXPECT_EQ(f.decide("webrtcbin"), static_cast<int>(Level::Warn));
  EXPECT_EQ(f.decide("gst::dtls"), static_cast<int>(Level::Warn));
  EXPECT_EQ(f.decide("nice"), static_cast<int>(Level::Warn));
}

TEST(LogFilter, ParsesDirectivesAndRefusesAnyInvalidOne) {
  auto f = parse_filter("warn,zelk_host=debug,zelk_host::video=trace");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->decide("zelk_host::video"), static_cast<int>(Level::Trace));
  EXPECT_EQ(f->decide("zelk_host::api"), static_cast<int>(Level::Debug));
  EXPECT_EQ(f->decide("other"), static_cast<int>(Level::Warn));
  EXPECT_EQ(f->most_verbose(), Level::Trace);
  auto only_target = parse_filter("zelk_host=info");
  ASSERT_TRUE(only_target);
  EXPECT_EQ(only_target->decide("gst"), 0);
  for (auto bad : {"info,loud", "x=", "=info", "", "info,zelk_host=verbose"}) EXPECT_FALSE(parse_filter(bad)) << bad;
}

TEST(LogFormat, LineLayout) {
  // 2026-12-14T13:55:16.000042Z
  const std::int64_t t = 1797256516000042;
  EXPECT_EQ(format_line(Level::Info, "zelk_host", "kapanıyor", false, t),
            "2026-12-14T13:55:16.000042Z  INFO zelk_host: kapanıyor");
  EXPECT_EQ(format_line(Level::Error, "zelk_host::api", "x", false, t), "2026-12-14T13:55:16.000042Z ERROR zelk_host::api: x");
  auto coloured = format_line(Level::Warn, "t", "m", true, t);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
}

// Texts from outside (a data channel's label, a file name, a peer's error) reach messages as they are:
// a line feed or a terminal escape must not forge a line or repaint the console.
TEST(LogFormat, ControlCharactersAreEscaped) {
  const std::int64_t t = 1797256516000042;
  const std::string forged = "kanal\n2026-12-14T13:55:16.000042Z  INFO zelk_host: sahte\x1b[2J\r\t\x7f\u0085son";
  const std::string line = format_line(Level::Info, "zelk_host::session", forged, false, t);
  EXPECT_EQ(line,
            "2026-12-14T13:55:16.000042Z  INFO zelk_host::session: kanal\\n2026-12-14T13:55:16.000042Z  INFO "
            "zelk_host: sahte\\x1b[2J\\r\\t\\x7f\\u0085son");
  EXPECT_EQ(format_line(Level::Info, "t\n", "bozuk \xff\xc3 ü", false, t),
            "2026-12-14T13:55:16.000042Z  INFO t\\n: bozuk \\xff\\xc3 ü");
  const std::string coloured = format_line(Level::Info, "t", "a\x1b[31mb", true, t);
  EXPECT_NE(coloured.find("a\\x1b[31mb"), std::string::npos);
}

TEST(LogMacro, FormatsOnlyWhatPasses) {
  std::vector<std::string> lines;
  set_sink_for_tests([&](Level, std::string_view target, std::string_view msg) { lines.push_back(std::string(target) + "|" + std::string(msg)); },
                     *parse_filter("info"));
  int evaluated = 0;
  auto expensive = [&] { ++evaluated; return std::string("x"); };
  ZLOG_DEBUG("zelk_host", expensive());
  ZLOG_INFO("zelk_host::session", "hatalı şifre (", 3, ")");
  set_sink_for_tests(nullptr);
  EXPECT_EQ(evaluated, 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "zelk_host::session|hatalı şifre (3)");
}

}  // namespace
}  // namespace zelk::log
