#include "zelk/folders.hpp"

#include <map>

#include <gtest/gtest.h>

namespace zelk::folders {
namespace {

Lookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Folders, WindowsVariablesFallBackToTheXdgOnes) {
  const struct {
    std::map<std::string, std::string> vars;
    std::optional<std::string> local, roaming, config;
  } cases[] = {
      {{{"LOCALAPPDATA", "/l"}, {"APPDATA", "/r"}, {"XDG_DATA_HOME", "/xd"}, {"XDG_CONFIG_HOME", "/xc"}, {"HOME", "/h"}},
       "/l", "/r", "/xc/ZelkRemote"},
      {{{"LOCALAPPDATA", ""}, {"APPDATA", ""}, {"XDG_DATA_HOME", "/xd"}, {"XDG_CONFIG_HOME", "/xc/"}, {"HOME", "/h"}},
       "/xd", "/xc/", "/xc/ZelkRemote"},
      {{{"XDG_DATA_HOME", ""}, {"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}}, "/h/.local/share", "/h/.config", "/h/.config/ZelkRemote"},
      {{{"ZELK_CONFIG_DIR", "/own"}, {"HOME", "/h"}}, "/h/.local/share", "/h/.config", "/own"},
      {{{"ZELK_CONFIG_DIR", "  "}, {"HOME", "/h"}}, "/h/.local/share", "/h/.config", "/h/.config/ZelkRemote"},
      {{{"HOME", ""}}, std::nullopt, std::nullopt, std::nullopt},
      {{}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const Lookup env = env_of(c.vars);
    EXPECT_EQ(local_app_data(env), c.local);
    EXPECT_EQ(app_data(env), c.roaming);
    EXPECT_EQ(user_config_dir(env), c.config);
  }
  EXPECT_EQ(join("", "a"), "a");
  EXPECT_EQ(join("/x/", "a"), "/x/a");
}

}  // namespace
}  // namespace zelk::folders
