#include <gtest/gtest.h>

#include "core/target.hpp"
#include "qt_app.hpp"

namespace zelk::app {
namespace {

TEST(Target, ParseTable) {
  struct Case {
    const char* text;
    bool valid;
    bool isId = false;
    const char* target = "";
    const char* host = "";
    int port = 0;
    const char* display = "";
  } cases[] = {
      {"123456789", true, true, "123456789", "", 0, "123 456 789"},
      {"123 456 789", true, true, "123456789", "", 0, "123 456 789"},
      {"123-456-789", true, true, "123456789", "", 0, "123 456 789"},
      {"  1 2-3\t456 78-9 ", true, true, "123456789", "", 0, "123 456 789"},
      {"12345678", true, false, "12345678:21118", "12345678", 21118, "12345678:21118"},  // eight digits: a host
      {"1234567890", true, false, "1234567890:21118", "1234567890", 21118, "1234567890:21118"},
      {"192.168.1.20", true, false, "192.168.1.20:21118", "192.168.1.20", 21118, "192.168.1.20:21118"},
      {"192.168.1.20:5000", true, false, "192.168.1.20:5000", "192.168.1.20", 5000, "192.168.1.20:5000"},
      {"pc-1:5000", true, false, "pc-1:5000", "pc-1", 5000, "pc-1:5000"},
      {" pc-1.lan ", true, false, "pc-1.lan:21118", "pc-1.lan", 21118, "pc-1.lan:21118"},
      {"pc:99999", true, false, "pc:99999", "pc", 99999, "pc:99999"},  // no range test on the port
      {"[fe80::1]:6000", true, false, "[fe80::1]:6000", "fe80::1", 6000, "[fe80::1]:6000"},
      {"[fe80::1]", true, false, "[fe80::1]:21118", "fe80::1", 21118, "[fe80::1]:21118"},
      {"[::1]:1234567", true, false, "[::1]:1234567", "::1", 1234567, "[::1]:1234567"},
      // Too many digits to parse: the default port stands in.
      {"[::1]:99999999999999999999", true, false, "[::1]:21118", "::1", 21118, "[::1]:21118"},
      // The unbracketed form earlier versions stored, read where it is unambiguous; it keeps its text.
      {"fe80::1:21118", true, false, "fe80::1:21118", "fe80::1", 21118, "fe80::1:21118"},
      {"2001:db8::17:65535", true, false, "2001:db8::17:65535", "2001:db8::17", 65535, "2001:db8::17:65535"},
      {"1:2:3:4:5:6:7:8:21118", true, false, "1:2:3:4:5:6:7:8:21118", "1:2:3:4:5:6:7:8", 21118, "1:2:3:4:5:6:7:8:21118"},
      {"fe80::1:6000", false},   // also the address fe80::1:6000: ambiguous
      {"::1:80", false},
      {"fe80:::21118", true, false, "fe80:::21118", "fe80::", 21118, "fe80:::21118"},  // [fe80::]:21118
      {"fe80::1::21118", false},  // no address before the port
      {"fe80::1:123456", false},
      {"", false},
      {"   ", false},
      {"pc 1", false},
      {"pc:123456", false},
      {"pc:", false},
      {"fe80::1", false},
      {"[fe80::1]:", false},
      {"[zz::1]", false},
      {"pc_1", false},
      {"ws://pc:5000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = Target::parse(QString::fromUtf8(c.text));
    ASSERT_EQ(t.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(t->isId, c.isId);
    EXPECT_EQ(t->target, QString::fromUtf8(c.target));
    EXPECT_EQ(t->host, QString::fromUtf8(c.host));
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->display(), QString::fromUtf8(c.display));
  }
}

TEST(Target, DirectIsTheCanonicalFormAndParsesBack) {
  EXPECT_EQ(Target::direct("localhost", 21118), *Target::parse("localhost"));
  EXPECT_EQ(Target::direct("10.0.0.2", 7).target, "10.0.0.2:7");
  // The stored text of every direct target gives the same target again (a saved IPv6 computer is
  // reconnected from its card by its stored text).
  for (const char* text : {"localhost", "pc-1:5000", "192.168.1.20", "[fe80::1]", "[fe80::1]:21118", "[::1]:6000",
                           "[2001:db8::17]:65535", "[::1]:99999999999999999999", "123 456 789", "fe80::1:21118"}) {
    SCOPED_TRACE(text);
    const auto t = Target::parse(text);
    ASSERT_TRUE(t);
    EXPECT_EQ(Target::parse(t->target), t);
  }
  EXPECT_EQ(Target::direct("fe80::1", 21118).target, "[fe80::1]:21118");
  EXPECT_EQ(*Target::parse("[fe80::1]:21118"), Target::direct("fe80::1", 21118));
}

}  // namespace
}  // namespace zelk::app
