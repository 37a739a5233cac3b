#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "wol/setup.hpp"

namespace zelk::wol {
namespace {

namespace fs = std::filesystem;
using platform::NetAdapter;

NetAdapter nic(std::string name, std::string description, int type, bool up, std::uint8_t last_byte = 1,
               bool physical = true) {
  NetAdapter a;
  a.name = std::move(name);
  a.description = std::move(description);
  a.if_type = type;
  a.hw_addr = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, last_byte};
  a.physical = physical;
  a.up = up;
  return a;
}

TEST(SetupCandidates, Table) {
  constexpr int eth = platform::kIfTypeEthernet, wifi = platform::kIfTypeWireless;
  struct Row {
    NetAdapter in;
    bool chosen;
  };
  auto short_address = nic("eth9", "pci e1000e", eth, true);
  short_address.hw_addr.resize(4);
  const Row rows[] = {
      {nic("eno1", "/sys/devices/pci0000:00/0000:00:1f.6/net/eno1 e1000e", eth, false), true},  // wired, even down
      {nic("wlp2s0", "/sys/devices/pci0000:00/0000:02:00.0/net/wlp2s0 iwlwifi", wifi, true), true},
      {nic("wlp2s0", "/sys/devices/pci0000:00/0000:02:00.0/net/wlp2s0 iwlwifi", wifi, false), false},
      {nic("enx1", "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/net/enx1 r8152", eth, true), false},
      {nic("bnep0", "/sys/devices/platform/bluetooth/hci0/bnep0", eth, true), false},
      {nic("rndis0", "Remote NDIS device", eth, true), false},
      {nic("br0", "/sys/devices/virtual/net/br0", eth, true, 1, false), false},
      {nic("veth1", "veth", eth, true, 1, false), false},  // not device-backed, whatever its description
      {nic("lo", "/sys/devices/virtual/net/lo", platform::kIfTypeLoopback, true, 0, false), false},
      {short_address, false},
  };
  for (const auto& r : rows) EXPECT_EQ(setup_candidates({r.in}).size(), r.chosen ? 1u : 0u) << r.in.name;
}

// Stands in for ethtool: answers queries from a table and records every command.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zelk-wolsetup-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    env_.root = root_;
    env_.run = [this](const std::vector<std::string>& argv) -> Result<platform::ProcessOutput> {
      commands_.push_back(argv);
      if (!start_error_.empty()) return Error(start_error_);
      if (argv.size() == 2) return platform::ProcessOutput{query_exit_, wol_lines_[argv[1]], ""};
      const int exit_code = set_exit_[argv[2]];
      return platform::ProcessOutput{exit_code, "", exit_code ? "Cannot set new wake-on-lan settings: Operation not permitted\n  not setting wol\n" : ""};
    };
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path link_file(std::uint8_t last_byte) const {
    return root_ / kLinkFileDir / link_file_name({0x0a, 0x1b, 0x2c, 0x3d, 0x4e, last_byte});
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void make_wakeup_attribute(const std::string& name) {
    fs::create_directories(root_ / "sys/class/net" / name / "device/power");
    std::ofstream(root_ / "sys/class/net" / name / "device/power/wakeup") << "disabled\n";
  }

  fs::path root_;
  SetupEnv env_;
  std::vector<std::vector<std::string>> commands_;
  std::map<std::string, std::string> wol_lines_;
  std::map<std::string, int> set_exit_;
  int query_exit_ = 0;
  std::string start_error_;
};

using Cmds = std::vector<std::vector<std::string>>;

TEST_F(SetupTest, SetsMagicWakeNowAndAtEveryStart) {
  constexpr int eth = platform::kIfTypeEthernet;
  wol_lines_["eno1"] = "\tSupports Wake-on: pumbg\n\tWake-on: d\n";
  wol_lines_["eno2"] = "\tSupports Wake-on: pumbg\n\tWake-on: g\n";
  wol_lines_["eno3"] = "\tSupports Wake-on: d\n\tWake-on: d\n";
  query_exit_ = 75;  // ethtool's answer when some unrelated setting cannot be read
  make_wakeup_attribute("eno1");
  const std::vector<NetAdapter> adapters{nic("eno1", "pci e1000e", eth, true, 1), nic("eno2", "pci igb", eth, true, 2),
                                         nic("eno3", "pci r8169", eth, true, 3),
                                         nic("docker0", "/sys/devices/virtual/net/docker0", eth, true, 4, false)};

  const Status st = enable_adapters(adapters, env_);
  ASSERT_TRUE(st) << st.error().chain();
  EXPECT_EQ(commands_, (Cmds{{"/usr/sbin/ethtool", "eno1"},
                             {"/usr/sbin/ethtool", "-s", "eno1", "wol", "g"},
                             {"/usr/sbin/ethtool", "eno2"},
                             {"/usr/sbin/ethtool", "eno3"}}));
  EXPECT_EQ(slurp(link_file(1)),
            "# Zelk Remote: uzaktan uyandırma (--enable-wol)\n"
            "[Match]\nMACAddress=0a:1b:2c:3d:4e:01\n\n"
            "[Link]\nNamePolicy=keep kernel database onboard slot path\n"
            "AlternativeNamesPolicy=database onboard slot path\nMACAddressPolicy=persistent\nWakeOnLan=magic\n");
  EXPECT_EQ(link_file(1).filename(), "80-zelk-remote-wol-0a1b2c3d4e01.link");
  EXPECT_TRUE(fs::exists(link_file(2)));   // already on now, but not yet at every start
  EXPECT_FALSE(fs::exists(link_file(3)));  // cannot wake by magic packet
  EXPECT_FALSE(fs::exists(link_file(4)));
  EXPECT_EQ(fs::status(link_file(1)).permissions(), fs::perms(0644));
  EXPECT_EQ(slurp(root_ / "sys/class/net/eno1/device/power/wakeup"), "enabled");
}

TEST_F(SetupTest, NothingToPrepareIsSuccess) {
  const Status st = enable_adapters({nic("lo", "/sys/devices/virtual/net/lo", 24, true, 1, false)}, env_);
  EXPECT_TRUE(st);
  EXPECT_TRUE(commands_.empty());
  EXPECT_FALSE(fs::exists(root_ / "etc"));
}

TEST_F(SetupTest, FailuresAreReportedAfterEveryAdapterWasTried) {
  constexpr int eth = platform::kIfTypeEthernet;
  wol_lines_["eno1"] = wol_lines_["eno2"] = "\tSupports Wake-on: g\n\tWake-on: d\n";
  set_exit_["eno1"] = 1;
  const Status st = enable_adapters({nic("eno1", "pci", eth, true, 1), nic("eno2", "pci", eth, true, 2)}, env_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().chain(),
            "ağ kartı ayarlanamadı: eno1: ethtool 1 koduyla bitti: Cannot set new wake-on-lan settings: Operation not "
            "permitted");
  EXPECT_EQ(commands_.size(), 4u);
  EXPECT_TRUE(fs::exists(link_file(2)));

  // A link file that cannot be written is a failure too: without it the setting is lost at the next start.
  commands_.clear();
  set_exit_.clear();
  fs::remove_all(root_ / "etc");
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "etc");
  const Status linked = enable_adapters({nic("eno1", "pci", eth, true, 1)}, env_);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "ağ kartı ayarlanamadı");
  ASSERT_EQ(linked.error().causes().size(), 1u);
  EXPECT_TRUE(linked.error().causes()[0].starts_with("eno1: ")) << linked.error().causes()[0];
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
}

TEST_F(SetupTest, EthtoolThatCannotStartIsTheError) {
  start_error_ = "/usr/sbin/ethtool başlatılamadı: No such file or directory (os error 2)";
  const Status st = enable_adapters({nic("eno1", "pci", platform::kIfTypeEthernet, true)}, env_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().chain(), start_error_);
  EXPECT_FALSE(fs::exists(link_file(1)));
}

}  // namespace
}  // namespace zelk::wol
