#include "state/process_paths.hpp"

#include <mutex>

namespace zelk::state {
namespace {

struct Cell {
  std::once_flag once;
  std::optional<std::filesystem::path> value;
  std::mutex mutex;
};

Cell& codec() {
  static Cell c;
  return c;
}
Cell& download() {
  static Cell c;
  return c;
}

void set(Cell& c, std::filesystem::path dir) {
  std::call_once(c.once, [&] {
    std::lock_guard lock(c.mutex);
    c.value = std::move(dir);
  });
}

std::optional<std::filesystem::path> get(Cell& c) {
  std::lock_guard lock(c.mutex);
  return c.value;
}

}  // namespace

void set_codec_dir(std::filesystem::path dir) { set(codec(), std::move(dir)); }
void set_download_dir(std::filesystem::path dir) { set(download(), std::move(dir)); }
std::optional<std::filesystem::path> codec_dir() { return get(codec()); }
std::optional<std::filesystem::path> download_dir() { return get(download()); }

}  // namespace zelk::state
