#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/linux/wol/route_table.hpp"
#include "platform/wol.hpp"

namespace zelk::platform {
namespace {

namespace fs = std::filesystem;

TEST(DefaultGateways, FirstDefaultRoutePerInterface) {
  // Addresses are the host-order numbers of network-order bytes: 0101A8C0 is 192.168.1.1.
  const std::string table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"      // subnet route, not default
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"    // first default route
      "eth0\t00000000\t0201A8C0\t0003\t0\t0\t50\t00000000\t0\t0\t0\n"     // a later one does not count
      "wlan0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"     // default without gateway
      "eth1\t00000000\t0100000A\t0003\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"      // masked: not a default route
      "bad\t00000000\tzz\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
      "short\t00000000\n";
  const std::map<std::string, std::string> want{{"eth0", "192.168.1.1"}, {"wlan0", "0.0.0.0"}};
  EXPECT_EQ(linux_net::default_gateways(table), want);
  EXPECT_TRUE(linux_net::default_gateways("").empty());
}

class WriteFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zelk-wolfile-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path root_;
};

TEST_F(WriteFile, CreatesFoldersAndReplacesWithFixedMode) {
  const mode_t old_mask = umask(077);
  const fs::path dir = root_ / "etc/systemd/network";
  ASSERT_TRUE(write_file_replacing(dir, "a.link", "one", 0644));
  ASSERT_TRUE(write_file_replacing(dir, "a.link", "two", 0644));
  umask(old_mask);
  EXPECT_EQ(slurp(dir / "a.link"), "two");
  EXPECT_EQ(fs::status(dir / "a.link").permissions(), fs::perms(0644));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // no temporary left
}

TEST_F(WriteFile, NeverFollowsLinks) {
  const fs::path victim = root_ / "victim";
  std::ofstream(victim) << "keep";
  fs::create_directories(root_ / "real/network");

  // A link at the file's name is replaced, not written through.
  fs::create_directories(root_ / "dir");
  fs::create_symlink(victim, root_ / "dir/a.link");
  ASSERT_TRUE(write_file_replacing(root_ / "dir", "a.link", "new", 0644));
  EXPECT_FALSE(fs::is_symlink(root_ / "dir/a.link"));
  EXPECT_EQ(slurp(root_ / "dir/a.link"), "new");
  EXPECT_EQ(slurp(victim), "keep");

  // A link among the folders stops the write.
  fs::create_directory_symlink(root_ / "real", root_ / "linked");
  EXPECT_FALSE(write_file_replacing(root_ / "linked/network", "a.link", "new", 0644));
  EXPECT_FALSE(fs::exists(root_ / "real/network/a.link"));

  for (const char* bad : {"", ".", "..", "x/y"}) EXPECT_FALSE(write_file_replacing(root_ / "dir", bad, "", 0644)) << bad;
}

TEST_F(WriteFile, AttributeMustExist) {
  std::ofstream(root_ / "wakeup") << "disabled";
  ASSERT_TRUE(write_attribute(root_ / "wakeup", "enabled"));
  EXPECT_EQ(slurp(root_ / "wakeup"), "enabled");
  EXPECT_FALSE(write_attribute(root_ / "missing", "enabled"));
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

}  // namespace
}  // namespace zelk::platform
