// Strict base64 decoding (file chunks, proofs): one accepted text per byte string, so whatever decodes
// encodes back to the very same text, and every encoding decodes to its bytes.
#include "fuzz_support.hpp"
#include "zelk/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelk;
  const std::string_view text = fuzz::text_of(data, size);
  if (auto bytes = base64::decode(text)) {
    FUZZ_CHECK(bytes->size() <= text.size() / 4 * 3);
    FUZZ_CHECK(base64::encode(*bytes) == text);
  }
  const std::string encoded = base64::encode(std::span(data, size));
  auto back = base64::decode(encoded);
  FUZZ_CHECK(back && back->size() == size && std::equal(back->begin(), back->end(), data));
  return 0;
}
