#pragma once
// The installer's hook switches: the installer runs the program with one of them, and the program must
// answer at once without opening a window. The uninstall hook hands on to the host agent, which asks
// for the rights to remove the system service.
#include <chrono>
#include <string>
#include <vector>

namespace zelk::runner {

// Every hook switch starts with this; the uninstall hook is one of them.
inline constexpr const char* kHookPrefix = "--zelk-installer-";
inline constexpr const char* kUninstallHook = "--zelk-installer-uninstall";
inline constexpr std::chrono::milliseconds kUninstallWait{15000};

// Whether the arguments after the program name hold the hook prefix anywhere (a path given as an
// argument counts too), and whether they hold the uninstall hook.
bool isHook(const std::vector<std::string>& args);
bool isUninstallHook(const std::vector<std::string>& args);

// The folder of `executable` including its last "/", or empty when it has none.
std::string folderOf(const std::string& executable);

// Answers a hook: false when `args` are no hook. For the uninstall hook, starts
// "<runner's folder>/zelk-host --installer-uninstall" and waits up to `wait` for it; what it does and
// how it ends is its own business.
bool runInstallerHook(const std::vector<std::string>& args, std::chrono::milliseconds wait = kUninstallWait);

}  // namespace zelk::runner
