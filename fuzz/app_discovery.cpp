// The agent's discovery files as the app reads them (panel.json, config.json): the local API's port
// and token, or a reason.
#include "app_support.hpp"
#include "core/host_api.hpp"

using namespace zelk;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::app_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray content(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  QString error;
  const auto found = app::HostApi::endpointFromFile(content, &error);
  if (found) FUZZ_CHECK(found->port >= 1 && found->port <= 65535);
  else FUZZ_CHECK(!error.isEmpty());
  return 0;
}
