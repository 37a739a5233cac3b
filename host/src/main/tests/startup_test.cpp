#include "main/startup.hpp"

#include <gtest/gtest.h>

namespace zelk::host {
namespace {

TEST(Startup, RoleDispatchOrder) {
  using V = std::vector<std::string>;
  const struct { V args; Role role; } cases[] = {
      {{"zelk-host"}, Role::UserHost},
      {{"zelk-host", "--service-mode"}, Role::ServiceMode},
      {{"zelk-host", "--service-mode", "--service"}, Role::Service},
      {{"zelk-host", "--service", "--app-update-apply"}, Role::AppUpdate},
      {{"--app-update-x"}, Role::AppUpdate},  // the program path is searched too
      {{"zelk-host", "--zelk-app-updater", "--service"}, Role::AppUpdater},
      {{"zelk-host", "--zelk-app-updater", "--app-update-check"}, Role::AppUpdate},
      {{"zelk-host", "--service", "--zelk-app-updater"}, Role::Service},  // only as the first argument
      {{"zelk-host", "--uninstall-service", "--install-service"}, Role::InstallService},
      {{"zelk-host", "--uninstall-service"}, Role::UninstallService},
      {{"zelk-host", "--enable-wol", "--uninstall-service"}, Role::UninstallService},
      {{"zelk-host", "--service", "--enable-wol"}, Role::EnableWol},
      {{"zelk-host", "--install-service", "--restart-service"}, Role::RestartService},
      {{"zelk-host", "--restart-service", "--installer-uninstall"}, Role::InstallerUninstall},
      {{"zelk-host", "--Service", "--service=1", "-service"}, Role::UserHost},
  };
  for (const auto& c : cases) EXPECT_EQ(dispatch_role(c.args), c.role) << c.args.back();
}

TEST(Startup, PortValues) {
  const struct { const char* text; std::optional<std::uint16_t> port; } cases[] = {
      {"80", 80}, {"+0080", 80}, {"0", 0}, {"65535", 65535}, {"00000000000000000009", 9},
      {"70000", std::nullopt}, {"-1", std::nullopt}, {"+", std::nullopt}, {"8o", std::nullopt},
      {"", std::nullopt}, {"++1", std::nullopt}, {" 1", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_port(c.text), c.port) << c.text;
}

TEST(Startup, VersionOneServerUrls) {
  const struct { const char* url; bool replace; } cases[] = {
      {"ws://192.168.1.20:8080/ws", true}, {"ws://localhost/ws", true}, {"ws://127.0.0.1", true},
      {"ws://10.1.2.3:1/x", true},         {"ws://172.16.0.1/ws", true}, {"ws://172.31.9.9", true},
      {"ws://172.32.0.1/ws", false},       {"ws://172.15.0.1/ws", false}, {"ws://172.x.0.1/ws", false},
      {"wss://192.168.1.20/ws", false},    {"WS://localhost/ws", false},  {"ws://LOCALHOST/ws", false},
      {" ws://localhost/ws ", true},       {"wss://relay.zelk-remote.io/ws", true},
      {"ws://example.org/ws", false},      {"ws://localhost.example.org/ws", false},
  };
  for (const auto& c : cases) EXPECT_EQ(must_replace_server_url(c.url), c.replace) << c.url;
  state::Config old = state::Config::defaults();
  old.config_version = 1;
  old.server_url = "ws://192.168.1.20:8080/ws";
  old.device_id = "123";
  migrate_v1(old);
  EXPECT_EQ(old.server_url, state::kDefaultServerUrl);
  EXPECT_FALSE(old.device_id);
  EXPECT_EQ(old.config_version, 2u);
  static_assert(kFormerRelayHost.size() == 20);
}

}  // namespace
}  // namespace zelk::host
