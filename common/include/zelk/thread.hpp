#pragma once
// Starting a thread under a name (shown by ps, top and debuggers; at most 15 bytes are kept). The name
// is given before the thread is handed back, so whoever looks right after the start already sees it.
#include <thread>
#include <utility>

namespace zelk {

void set_thread_name(std::thread& thread, const char* name);

template <class F>
std::thread start_thread(const char* name, F&& body) {
  std::thread thread(std::forward<F>(body));
  set_thread_name(thread, name);
  return thread;
}

}  // namespace zelk
