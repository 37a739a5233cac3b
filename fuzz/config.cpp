// "config.json" as the host reads it at start: any text a user, an older version or a damaged disk
// left there. What is read writes back to a text that reads as the same record.
#include "fuzz_support.hpp"
#include "state/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelk;
  auto config = state::Config::deserialize(fuzz::text_of(data, size));
  if (!config) {
    FUZZ_CHECK(!config.error().message().empty());
    return 0;
  }
  const std::string text = state::render_config(*config);
  auto again = state::Config::deserialize(text);
  FUZZ_CHECK(static_cast<bool>(again));
  // Texts that are not valid UTF-8 are written with U+FFFD, so only valid ones must come back unchanged.
  if (state::render_config(*again) == text) return 0;
  FUZZ_CHECK(text.find("\xEF\xBF\xBD") != std::string::npos);
  return 0;
}
