#include "input/input.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "input/records.hpp"

namespace zelk::input {
namespace {

// Keys and buttons held for the viewer, each in the order of its first press.
struct Held {
  std::vector<std::uint32_t> keys;
  std::vector<std::uint8_t> buttons;

  template <class T>
  static void track(std::vector<T>& list, T value, bool down) {
    auto it = std::find(list.begin(), list.end(), value);
    if (down && it == list.end()) list.push_back(value);
    if (!down && it != list.end()) list.erase(it);
  }
};

// Another desktop may have taken the input meanwhile: attach to it and try the event once more. A
// text tried again is typed again from its first character.
void deliver(platform::InputBackend& backend, const InputEvent& event, const capture::MonitorInfo& monitor) {
  if (inject(backend, event, monitor)) return;
  backend.attach_input_desktop();
  (void)inject(backend, event, monitor);
}

// Keys newest first, so modifiers pressed before a key outlive it; then buttons oldest first.
void release_all(platform::InputBackend& backend, Held& held, const capture::MonitorInfo& monitor) {
  for (auto it = held.keys.rbegin(); it != held.keys.rend(); ++it)
    (void)inject(backend, Key{*it, false}, monitor);
  for (std::uint8_t b : held.buttons) (void)inject(backend, MouseButton{b, false, std::nullopt, std::nullopt}, monitor);
  held.keys.clear();
  held.buttons.clear();
}

}  // namespace

bool inject(platform::InputBackend& backend, const InputEvent& event, const capture::MonitorInfo& monitor) {
  bool ok = true;
  for (const Call& call : build_calls(event, monitor, backend)) {
    // A failed call does not stop the rest of the event.
    if (!call.records.empty() && !backend.send(call.records)) ok = false;
    if (call.pause_after.count() > 0) backend.pause(call.pause_after);
  }
  backend.end_event();
  return ok;
}

void run_input_thread(InputReceiver commands, capture::MonitorInfo monitor, platform::InputBackend& backend) {
  backend.attach_input_desktop();
  Held held;
  while (auto command = commands.recv()) {
    if (auto* m = std::get_if<Monitor>(&*command)) {
      monitor = m->monitor;
      continue;
    }
    if (std::holds_alternative<Stop>(*command)) break;
    const InputEvent& event = std::get<Event>(*command).event;
    if (std::holds_alternative<ReleaseAll>(event)) {
      release_all(backend, held, monitor);
      continue;
    }
    if (auto* b = std::get_if<MouseButton>(&event)) Held::track(held.buttons, b->b, b->down);
    if (auto* k = std::get_if<Key>(&event)) Held::track(held.keys, k->hid, k->down);
    deliver(backend, event, monitor);
  }
  release_all(backend, held, monitor);
  commands.close();
}

void run_input_thread(InputReceiver commands, capture::MonitorInfo monitor) {
  auto backend = platform::make_input_backend();
  run_input_thread(std::move(commands), std::move(monitor), *backend);
}

Result<InputSender> start_input_thread(capture::MonitorInfo monitor) {
  auto [tx, rx] = sync::make_channel<InputCommand>(0);
  try {
    std::thread thread([rx = std::move(rx), monitor = std::move(monitor)]() mutable {
      run_input_thread(std::move(rx), std::move(monitor));
    });
    // Named from here so the name is there as soon as the thread is.
    pthread_setname_np(thread.native_handle(), "zelk-input");
    thread.detach();
  } catch (const std::system_error& e) {
    return Error::from_errno(e.code().value(), "giriş iş parçacığı başlatılamadı");
  }
  return std::move(tx);
}

}  // namespace zelk::input
