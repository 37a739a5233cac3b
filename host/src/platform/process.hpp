#pragma once
// Running another program: always an argument list with an absolute program path, never a shell string.
#include <string>
#include <vector>

#include "zelk/error.hpp"

namespace zelk::platform {

struct ProcessOutput {
  int exit_code = -1;  // -1 when it ended by a signal
  std::string out;     // standard output
  std::string err;     // standard error
};

// Runs `argv` (argv[0] the absolute path) to its end and collects what it printed.
Result<ProcessOutput> run_process(const std::vector<std::string>& argv);

}  // namespace zelk::platform
