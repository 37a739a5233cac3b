#pragma once
// The test process's own memory figures from /proc/self/status, for the memory bounds that tests assert.
#include <cstdlib>
#include <fstream>
#include <string>

namespace zelk::testing {

// The value of the "<key>:" line in kB (VmRSS, VmHWM), or -1 when there is none.
inline long proc_status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  const std::string prefix = std::string(key) + ":";
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  return -1;
}

inline long rss_kib() { return proc_status_kib("VmRSS"); }
inline long peak_rss_kib() { return proc_status_kib("VmHWM"); }

}  // namespace zelk::testing
