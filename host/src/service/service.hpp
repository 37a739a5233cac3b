#pragma once
// What start-up asks of the host's own system service ("ZelkRemote").
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/service_manager.hpp"

namespace zelk::service {

inline constexpr const char* kServiceName = "ZelkRemote";

bool is_installed();
// Running or starting.
bool is_running();
// Starts a stopped service and waits up to 10 s for it to be starting or running.
bool ensure_running();
// The path of the running executable.
Result<std::filesystem::path> own_executable();
// Whether `executable` lies directly in the installation folder.
bool is_installed_copy(const std::filesystem::path& executable);

// The service manager in use, and the sleep of every polling wait (both replaceable by tests).
std::shared_ptr<platform::ServiceManager> manager();
void sleep_for(std::chrono::milliseconds ms);

// Tests replace the service manager and the sleeps of the polling loops.
void set_manager_for_tests(std::shared_ptr<platform::ServiceManager> manager);
void set_sleep_for_tests(std::function<void(std::chrono::milliseconds)> sleep);

}  // namespace zelk::service
