#pragma once
// Process-wide folders set once by main before the runtime starts and only read afterwards:
// the codec folder (run-time-loaded encoder library) and the folder for received files.
#include <filesystem>
#include <optional>

namespace zelk::state {

// A later call leaves the first value.
void set_codec_dir(std::filesystem::path dir);
void set_download_dir(std::filesystem::path dir);
std::optional<std::filesystem::path> codec_dir();
std::optional<std::filesystem::path> download_dir();

}  // namespace zelk::state
