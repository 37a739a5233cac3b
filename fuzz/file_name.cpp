// The name a viewer gives a file it sends, cleaned for the download folder. Whatever the viewer
// writes, the result is one harmless name of the folder.
#include "fuzz_support.hpp"
#include "session/files.hpp"
#include "zelk/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelk;
  const std::string name = session::sanitize_file_name(fuzz::text_of(data, size));
  FUZZ_CHECK(!name.empty());
  FUZZ_CHECK(name.size() <= 255);
  FUZZ_CHECK(name.front() != '.');
  FUZZ_CHECK(name != "." && name != "..");
  FUZZ_CHECK(text::valid_utf8(name));
  for (std::size_t i = 0; i < name.size();) {
    const char32_t c = text::next_char(name, i);
    FUZZ_CHECK(c != U'/' && c != U'\\');
    FUZZ_CHECK(c >= 0x20 && !(c >= 0x7F && c <= 0x9F));
  }
  return 0;
}
