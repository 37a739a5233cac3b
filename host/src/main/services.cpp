#include "main/services.hpp"

namespace zelk::host {

void start_servers(rt::Runtime& runtime, const state::AppStateHandle& app) {
  // The local API, the direct-mode server and the signalling client, in this order.
  (void)runtime;
  (void)app;
}

}  // namespace zelk::host
