#pragma once
// What the fuzz targets share: a check that stops the run like a sanitizer does, the input as text and
// private scratch folders.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

// An invariant of the code under test; a failure aborts, so libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                                    \
  do {                                                                                      \
    if (!(cond)) {                                                                          \
      std::fprintf(stderr, "FUZZ_CHECK failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (0)

namespace zelk::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A fresh folder of this process's own under the temporary folder, removed at exit.
inline std::filesystem::path scratch_dir(const char* name) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string("zelk-fuzz-") + name + "-XXXXXX")).string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  static std::vector<std::filesystem::path> made;
  static const bool cleanup = [] {
    std::atexit([] {
      std::error_code ec;
      for (const auto& p : made) std::filesystem::remove_all(p, ec);
    });
    return true;
  }();
  (void)cleanup;
  made.emplace_back(buf.data());
  return made.back();
}

// Every log line is formatted (its pieces come from the input) and then dropped.
inline void quiet_log() {
  log::set_sink_for_tests([](log::Level, std::string_view, std::string_view) {});
}

// Splits the input at line ends: several messages in one run, for parsers that keep state between them.
inline std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

}  // namespace zelk::fuzz
