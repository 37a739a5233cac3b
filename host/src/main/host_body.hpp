#pragma once
// The body of both host roles: panel file, shared state, banner, the three servers, then Ctrl+C.
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/runtime.hpp"
#include "state/config.hpp"

namespace zelk::host {

boost::asio::awaitable<void> run_host(rt::Runtime& runtime, state::Config config, std::filesystem::path config_dir,
                                      std::optional<std::string> panel_dir, bool service_mode);

// Takes `port` for direct mode before the setting is saved: a user-mode host binds it (dual-stack) and
// holds it from then on; an agent asks its service, which binds it and holds it for every later agent.
// The error when it cannot be had.
Status claim_direct_port(std::uint16_t port);
// Stops the thread that turns away the callers of the ports held and not served; before the exit
// handlers run.
void stop_listener_threads();

// Thread body of a user-mode host: every 3 s asks whether the service runs and, once it does, ends the
// process (code 0), letting its ports go for the service; returns once `stop` is requested, so that the
// host can join it before it exits.
void watch_for_service(std::stop_token stop);

// "panel.json": {"api_port":..,"api_token":"..","service":true}, written 0600 through a new temporary
// file and a rename into a folder opened without following links; made folders and the file belong to
// the owner of the folder they are made in (the user, when the service's agent writes as root).
// Written only once the local API listens, removed when the host ends in order (the service removes an
// agent's after any other end).
Status write_panel_file(const std::filesystem::path& folder, std::uint16_t api_port, const std::string& api_token);
Status remove_panel_file(const std::filesystem::path& folder);

}  // namespace zelk::host
