#pragma once
// The host's long-running servers, started by the host body as detached tasks.
#include "runtime/runtime.hpp"
#include "state/state.hpp"

namespace zelk::host {

void start_servers(rt::Runtime& runtime, const state::AppStateHandle& app);

}  // namespace zelk::host
