#pragma once
// The one-shot commands that install, restart and remove the host's system service.
#include <filesystem>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zelk/error.hpp"

namespace zelk::service {

// The executable's path for ExecStart: in double quotes, '%' written "%%". systemd 252 takes '$' in the
// executable literally and refuses executables whose path holds quotes, backslashes, control
// characters or bytes that are not UTF-8: such a path is an error.
Result<std::string> exec_quote(const std::string& path);
// The unit "ZelkRemote.service" that runs `executable` with "--service", passed the listeners of the
// socket units `sockets` (file names).
Result<std::string> unit_text(const std::filesystem::path& executable, const std::vector<std::string>& sockets = {});
// The socket units through which systemd holds the host's ports for the service, file name and text:
// the local API's (127.0.0.1 and [::1]) and the direct-mode server's (dual-stack). A port below 1024
// gets none.
std::vector<std::pair<std::string, std::string>> socket_units(std::uint16_t api_port, std::uint16_t direct_port);
// The polkit rule that lets the active local user start, and only start, the service.
std::string polkit_rule_text();

// "--install-service": configuration hand-over, executable copy, unit, rule, (re)start.
Status install();
// "--restart-service".
Status restart_service();
// "--uninstall-service": configuration back to the user, unit and rule removed, install folder removed.
Status uninstall();
// "--installer-uninstall": starts "--uninstall-service" elevated and does not wait.
void installer_uninstall();

}  // namespace zelk::service
