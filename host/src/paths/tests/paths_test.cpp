#include "paths/paths.hpp"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

namespace zelk::paths {
namespace {

struct Env {
  std::optional<std::string> config{}, program_data{}, xdg{}, home{}, w6432{}, program_files{};
};

void apply(const char* name, const std::optional<std::string>& v) {
  if (v) setenv(name, v->c_str(), 1);
  else unsetenv(name);
}

void apply(const Env& e) {
  apply("ZELK_CONFIG_DIR", e.config);
  apply("ProgramData", e.program_data);
  apply("XDG_CONFIG_HOME", e.xdg);
  apply("HOME", e.home);
  apply("ProgramW6432", e.w6432);
  apply("ProgramFiles", e.program_files);
}

TEST(Paths, ConfigFolders) {
  const struct { Env env; std::string machine, user; } cases[] = {
      {{std::nullopt, std::nullopt, std::nullopt, "/home/u"}, "/var/lib/ZelkRemote", "/home/u/.config/ZelkRemote"},
      {{"/tmp/z", "/pd", "/x"}, "/tmp/z", "/tmp/z"},                   // the override serves both, unjoined
      {{" /tmp/z", {}, {}, "/h"}, " /tmp/z", " /tmp/z"},               // kept untrimmed
      {{"   ", "/pd/", "/x", "/h"}, "/pd/ZelkRemote", "/x/ZelkRemote"},  // blank override ignored
      {{{}, "", "", "/h/"}, "ZelkRemote", "/h/.config/ZelkRemote"},    // empty ProgramData: relative
  };
  for (const auto& c : cases) {
    apply(c.env);
    EXPECT_EQ(config_dir(true), c.machine);
    EXPECT_EQ(config_dir(false), c.user);
  }
}

TEST(Paths, InstallFolder) {
  apply(Env{{}, {}, {}, "/h", "/w64", "/pf"});
  EXPECT_EQ(install_dir(), "/w64/zelk Remote");
  apply(Env{{}, {}, {}, "/h", {}, "/pf"});
  EXPECT_EQ(install_dir(), "/pf/zelk Remote");
  apply(Env{{}, {}, {}, "/h", {}, {}});
  EXPECT_EQ(install_dir(), "/opt/zelk Remote");
}

}  // namespace
}  // namespace zelk::paths
