#include "zelk/wol_ready.hpp"

#include <gtest/gtest.h>

namespace zelk::wol {
namespace {

TEST(EthtoolWakeModes, Table) {
  struct Row {
    const char* out;
    bool supported, enabled;
  };
  const Row rows[] = {
      {"Settings for eno1:\n\tSupported ports: [ TP ]\n\tSupports Wake-on: pumbg\n\tWake-on: d\n", true, false},
      {"\tSupports Wake-on: pumbg\n\tWake-on: g\n\tLink detected: yes\n", true, true},
      {"\tSupports Wake-on: pumbg\n\tWake-on: ug\n", true, true},
      {"\tSupports Wake-on: pumbg\r\n\tWake-on: g\r\n", true, true},  // CRLF lines
      {"\tSupports Wake-on: pumbg\n\tWake-on: g", true, true},         // no final line end
      {"\tSupports Wake-on: d\n\tWake-on: d\n", false, false},
      {"\tSupports Wake-on: pumb\n\tWake-on: d\n", false, false},
      {"Settings for veth0:\n\tLink detected: yes\n", false, false},
      {"", false, false},
  };
  for (const auto& r : rows) {
    const auto m = parse_ethtool_wake_modes(r.out);
    EXPECT_EQ(m.magic_supported, r.supported) << r.out;
    EXPECT_EQ(m.magic_enabled, r.enabled) << r.out;
  }
}

}  // namespace
}  // namespace zelk::wol
