#pragma once
// The host's long-running servers, started by the host body as detached tasks.
#include <optional>

#include "conn/listener.hpp"
#include "runtime/runtime.hpp"
#include "state/state.hpp"

namespace zelk::host {

// The local API and the direct-mode server serve on listeners the body opened (no direct listener:
// direct mode is off or its port could not be had).
void start_servers(rt::Runtime& runtime, const state::AppStateHandle& app, conn::Listener api_listener,
                   std::optional<conn::Listener> direct_listener);

}  // namespace zelk::host
