#pragma once
// The session's input thread "zelk-input": applies the viewer's events to the desktop, remembers which
// keys and buttons it holds for the viewer and lets them go on ReleaseAll and when it ends.
#include "capture/monitor.hpp"
#include "input/event.hpp"
#include "platform/input.hpp"
#include "sync/channel.hpp"
#include "zelk/error.hpp"
#include "zelk/thread.hpp"

namespace zelk::input {

using InputSender = sync::Sender<InputCommand>;
using InputReceiver = sync::Receiver<InputCommand>;

// Applies one event; false when the system did not take all of the input made for it. ReleaseAll,
// unlisted usages and buttons above 4 need nothing and give true.
bool inject(platform::InputBackend& backend, const InputEvent& event, const capture::MonitorInfo& monitor);

// The thread body: runs until Stop or until every sender is gone, then releases what it holds.
void run_input_thread(InputReceiver commands, capture::MonitorInfo monitor, platform::InputBackend& backend);
// The same with the system's backend, created on the calling thread.
void run_input_thread(InputReceiver commands, capture::MonitorInfo monitor);

// Starts the thread "zelk-input" over a new unbounded queue and returns the queue's sending end; the
// thread goes to `keep` (without one it is detached). Fails with "giriş iş parçacığı başlatılamadı"
// and the system's reason.
Result<InputSender> start_input_thread(capture::MonitorInfo monitor, const KeepWorker& keep = {});

}  // namespace zelk::input
