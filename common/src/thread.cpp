#include "zelk/thread.hpp"

#include <pthread.h>

#include <string>

namespace zelk {

void set_thread_name(std::thread& thread, const char* name) {
  if (!name) return;
  // The kernel keeps 15 bytes and refuses a longer name outright.
  const std::string cut = std::string(name).substr(0, 15);
  (void)pthread_setname_np(thread.native_handle(), cut.c_str());
}

}  // namespace zelk
