#include "input/input.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "input/records.hpp"
#include "zelk/thread.hpp"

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

// The first half of a character that goes as two UTF-16 units: the text cannot stop after it.
bool splits_char(const Call& call) {
  if (call.records.empty()) return false;
  const auto* k = std::get_if<platform::KeyRecord>(&call.records.back());
  return k && (k->flags & platform::kKeyUnicode) && k->scan >= 0xD800 && k->scan <= 0xDBFF;
}

enum class Applied { all, some_failed, stopped };

// Applies the calls of one event. `go_on`, when given, is asked after each whole character but the
// last whether to type the rest.
Applied apply(platform::InputBackend& backend, const std::vector<Call>& calls, const std::function<bool()>& go_on) {
  bool ok = true;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call& call = calls[i];
    // A failed call does not stop the rest of the event.
    if (!call.records.empty() && !backend.send(call.records)) ok = false;
    if (call.pause_after.count() > 0) backend.pause(call.pause_after);
    if (go_on && i + 1 < calls.size() && !splits_char(call) && !go_on()) {
      backend.end_event();
      return Applied::stopped;
    }
  }
  backend.end_event();
  return ok ? Applied::all : Applied::some_failed;
}

// Another desktop may have taken the input meanwhile: attach to it and try the event once more. A
// text tried again is typed again from its first character. False when `go_on` stopped it.
bool deliver(platform::InputBackend& backend, const InputEvent& event, const capture::MonitorInfo& monitor,
             const std::function<bool()>& go_on = {}) {
  Applied a = apply(backend, build_calls(event, monitor, backend), go_on);
  if (a == Applied::some_failed) {
    backend.attach_input_desktop();
    a = apply(backend, build_calls(event, monitor, backend), go_on);
  }
  return a != Applied::stopped;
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
  return apply(backend, build_calls(event, monitor, backend), {}) == Applied::all;
}

void run_input_thread(InputReceiver commands, capture::MonitorInfo monitor, platform::InputBackend& backend) {
  backend.attach_input_desktop();
  Held held;
  // Commands taken from the queue while a text was typed, waiting for it in their order.
  std::deque<InputCommand> waiting;
  bool ending = false;
  // Between two characters of a text, a look at what has come meanwhile. Stop, the session's teardown,
  // ends the text and drops everything queued. Pointer moves (and monitor changes)
  // with nothing else ahead of them go out at once, so a long text holds them back no longer than one
  // character's pacing; anything else (keys, buttons, more text) keeps its place behind the text.
  auto between_chars = [&]() -> bool {
    bool others_ahead = !waiting.empty();
    while (auto c = commands.try_recv()) {
      if (std::holds_alternative<Stop>(*c)) {
        ending = true;
        return false;
      }
      if (!others_ahead) {
        if (auto* m = std::get_if<Monitor>(&*c)) {
          monitor = m->monitor;
          continue;
        }
        if (auto* e = std::get_if<Event>(&*c); e && std::holds_alternative<MouseMove>(e->event)) {
          deliver(backend, e->event, monitor);
          continue;
        }
      }
      others_ahead = true;
      waiting.push_back(std::move(*c));
    }
    return true;
  };
  while (!ending) {
    std::optional<InputCommand> command;
    if (!waiting.empty()) {
      command = std::move(waiting.front());
      waiting.pop_front();
    } else {
      command = commands.recv();
    }
    if (!command) break;
    if (auto* m = std::get_if<Monitor>(&*command)) {
      monitor = m->monitor;
      continue;
    }
    if (std::holds_alternative<Stop>(*command)) break;
    const InputEvent event = std::move(std::get<Event>(*command).event);
    if (std::holds_alternative<ReleaseAll>(event)) {
      release_all(backend, held, monitor);
      continue;
    }
    if (auto* b = std::get_if<MouseButton>(&event)) Held::track(held.buttons, b->b, b->down);
    if (auto* k = std::get_if<Key>(&event)) Held::track(held.keys, k->hid, k->down);
    if (std::holds_alternative<Text>(event)) {
      deliver(backend, event, monitor, between_chars);
    } else {
      deliver(backend, event, monitor);
    }
  }
  release_all(backend, held, monitor);
  commands.close();
}

void run_input_thread(InputReceiver commands, capture::MonitorInfo monitor) {
  auto backend = platform::make_input_backend();
  run_input_thread(std::move(commands), std::move(monitor), *backend);
}

Result<InputSender> start_input_thread(capture::MonitorInfo monitor, const KeepWorker& keep) {
  auto [tx, rx] = sync::make_channel<InputCommand>(0);
  try {
    WorkerThread worker("zelk-input", [rx = std::move(rx), monitor = std::move(monitor)]() mutable {
      run_input_thread(std::move(rx), std::move(monitor));
    });
    if (keep) keep(std::move(worker));
  } catch (const std::system_error& e) {
    return Error::from_errno(e.code().value(), "giriş iş parçacığı başlatılamadı");
  }
  return std::move(tx);
}

}  // namespace zelk::input
