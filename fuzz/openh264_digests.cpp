// What the host takes from the codec vendor's download: the bzip2 body, cut at the size limit, and the
// digest check of what it decompressed to against the built-in lists. The first byte sets the cut.
#include "fuzz_support.hpp"
#include "openh264_cisco/detail.hpp"
#include "zelk/crypto.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelk;
  namespace detail = openh264_cisco::detail;
  if (size == 0) return 0;
  const std::size_t limit = std::size_t{data[0]} * 1024;
  const std::string_view body = fuzz::text_of(data + 1, size - 1);
  if (auto library = detail::bunzip2(body, limit)) {
    FUZZ_CHECK(library->size() <= limit);
    const std::string hex = crypto::hex_lower(crypto::sha256(
        std::span(reinterpret_cast<const std::uint8_t*>(library->data()), library->size())));
    FUZZ_CHECK(!detail::digest_accepted(hex, ""));
  }
  // The lists' words against any text: only a whole word of a line counts.
  if (detail::digest_accepted(body, ""))
    FUZZ_CHECK(!body.empty() && detail::builtin_digest_lists().find(body) != std::string_view::npos);
  return 0;
}
