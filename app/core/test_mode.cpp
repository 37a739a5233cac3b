#include "core/test_mode.hpp"

#include <cstdlib>

namespace zelk::app {

bool isTestMode() { return std::getenv("ZELK_TEST_MODE") != nullptr; }

}  // namespace zelk::app
