#pragma once
// A data channel's insides, shared by the peer (which adopts and detaches channels) and the channel.
#define GST_USE_UNSTABLE_API 1
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "zelk/cat.hpp"
#include "zelk/rtc/peer.hpp"

namespace zelk::rtc {

inline std::string gerror_text(GError* e) { return e && e->message ? e->message : "unknown error"; }

// Whether the remote side's DTLS certificate has been found to be the one its description names. Until
// then channel events are held and sends refused; once it has failed nothing more is delivered. Shared
// by the peer and its channels; the peer decides the verdict.
struct PeerTrust {
  enum Verdict { pending, passed, failed };
  std::atomic<int> verdict{pending};
  // Held while pending; the peer fails the connection when a remote side keeps sending past these.
  static constexpr std::uint64_t kMaxHeldEvents = 1024;
  static constexpr std::uint64_t kMaxHeldBytes = 16 * 1024 * 1024;
  std::atomic<std::uint64_t> held_events{0}, held_bytes{0};
  // Asks the peer for a verdict (from a stack thread: it only posts). Set before any channel exists.
  std::function<void()> check;

  bool trusted() const { return verdict.load() == passed; }
};

// The one way from a stack thread to the caller's executor, shared by a peer and its channels. The peer's
// teardown shuts it: it waits for a hand-over in progress to finish, and from then on nothing is handed
// over, so no stack thread that is still winding down posts to an executor whose owner took the close
// completion as leave to go.
struct CallbackGate {
  // Any thread: runs `post` (which hands a function to the executor) unless the gate is shut.
  template <class F>
  void pass(F&& post) {
    std::shared_lock lock(mu);
    if (shut) return;
    try {
      post();
    } catch (...) {
    }
  }
  // The teardown, before it stops the stack: returns once no hand-over is under way, and lets none
  // through after. The caller's own posts (completions, handler releases) do not come through here.
  void shut_after_passes() {
    std::unique_lock lock(mu);
    shut = true;
  }

 private:
  std::shared_mutex mu;
  bool shut = false;
};

struct DataChannel::Impl : std::enable_shared_from_this<DataChannel::Impl> {
  struct Event {
    enum Kind { kOpen, kClose, kText, kBinary, kError } kind = kOpen;
    std::string text;
    std::vector<std::uint8_t> bytes;
  };

  Impl(GstWebRTCDataChannel* ch, std::string label, Executor executor,
       std::shared_ptr<std::atomic<std::uint64_t>> remote_max, std::shared_ptr<PeerTrust> trust,
       std::shared_ptr<CallbackGate> gate)
      : channel(ch),
        label(std::move(label)),
        executor(std::move(executor)),
        remote_max(std::move(remote_max)),
        trust(std::move(trust)),
        gate(std::move(gate)) {}

  ~Impl() {
    if (channel) g_object_unref(channel);
  }

  static void on_open_signal(GObject*, gpointer self) { static_cast<Impl*>(self)->opened(); }
  static void on_close_signal(GObject*, gpointer self) {
    auto* me = static_cast<Impl*>(self);
    if (!me->closed_reported.exchange(true)) me->deliver({Event::kClose, {}, {}});
  }
  static void on_string_signal(GObject*, gchar* str, gpointer self) {
    static_cast<Impl*>(self)->deliver({Event::kText, str ? str : "", {}});
  }
  static void on_data_signal(GObject*, GBytes* data, gpointer self) {
    Event e{Event::kBinary, {}, {}};
    if (data) {
      gsize n = 0;
      auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(data, &n));
      if (p) e.bytes.assign(p, p + n);
    }
    static_cast<Impl*>(self)->deliver(std::move(e));
  }
  static void on_error_signal(GObject*, GError* e, gpointer self) {
    static_cast<Impl*>(self)->deliver({Event::kError, gerror_text(e), {}});
  }

  void attach() {
    g_signal_connect(channel, "on-open", G_CALLBACK(on_open_signal), this);
    g_signal_connect(channel, "on-close", G_CALLBACK(on_close_signal), this);
    g_signal_connect(channel, "on-message-string", G_CALLBACK(on_string_signal), this);
    g_signal_connect(channel, "on-message-data", G_CALLBACK(on_data_signal), this);
    g_signal_connect(channel, "on-error", G_CALLBACK(on_error_signal), this);
    // A channel can arrive already open and still fire "on-open" afterwards: report it once.
    if (ready_state() == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) opened();
  }

  void detach() {
    detached = true;
    g_signal_handlers_disconnect_by_data(channel, this);
    // Handlers often hold the channel; dropping them on the caller's thread breaks that cycle.
    auto self = shared_from_this();
    try {
      executor([self] {
        std::lock_guard lock(self->mu);
        self->handlers = {};
        self->pending.clear();
      });
    } catch (...) {
    }
  }

  void opened() {
    if (!open_reported.exchange(true)) deliver({Event::kOpen, {}, {}});
  }

  // From a stack thread: hop to the caller's executor, where the event is either handled or kept.
  void deliver(Event e) {
    if (detached || trust->verdict.load() == PeerTrust::failed) return;
    if (!trust->trusted()) {
      trust->held_events++;
      trust->held_bytes += e.text.size() + e.bytes.size();
      if (trust->check) trust->check();
    }
    auto self = shared_from_this();
    gate->pass([&] {
      executor([self, e = std::move(e)]() mutable {
        {
          std::lock_guard lock(self->mu);
          self->pending.push_back(std::move(e));
          if (!self->handlers_set) return;
        }
        self->drain();
      });
    });
  }

  // Caller's executor. Nothing reaches the handlers before the remote certificate is verified; the
  // peer drains every channel once it is. That drain can come before the caller has set the handlers (a
  // remote side's channel is handed over in a job of its own): events wait for them, or they are lost.
  void drain() {
    for (;;) {
      Event e;
      ChannelHandlers h;
      {
        std::lock_guard lock(mu);
        if (pending.empty() || draining || !handlers_set || !trust->trusted()) return;
        e = std::move(pending.front());
        pending.pop_front();
        h = handlers;
        draining = true;
      }
      switch (e.kind) {
        case Event::kOpen: if (h.on_open) h.on_open(); break;
        case Event::kClose: if (h.on_close) h.on_close(); break;
        case Event::kText: if (h.on_text) h.on_text(std::move(e.text)); break;
        case Event::kBinary: if (h.on_binary) h.on_binary(std::move(e.bytes)); break;
        case Event::kError: if (h.on_error) h.on_error(Error(e.text)); break;
      }
      std::lock_guard lock(mu);
      draining = false;
    }
  }

  std::uint64_t remote_max_message_size() const { return remote_max->load(); }

  // The stack's own view of the channel, from any thread.
  GstWebRTCDataChannelState ready_state() const {
    GstWebRTCDataChannelState st = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(channel, "ready-state", &st, nullptr);
    return st;
  }
  std::uint64_t buffered_amount() const {
    guint64 amount = 0;
    g_object_get(channel, "buffered-amount", &amount, nullptr);
    return amount;
  }

  Status check_send(std::size_t size) const {
    if (detached) return Error(cat("data channel \"", label, "\" is gone"));
    if (!trust->trusted()) return Error(cat("data channel \"", label, "\": the remote side is not verified"));
    if (close_asked || ready_state() != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN)
      return Error(cat("data channel \"", label, "\" is not open"));
    std::uint64_t limit = remote_max_message_size();
    if (size > limit)
      return Error(cat("message of ", size, " bytes is larger than the peer accepts (", limit, ")"));
    return ok();
  }

  GstWebRTCDataChannel* channel;
  const std::string label;
  Executor executor;
  // The remote description's a=max-message-size, shared by all channels of the peer.
  std::shared_ptr<std::atomic<std::uint64_t>> remote_max;
  const std::shared_ptr<PeerTrust> trust;
  const std::shared_ptr<CallbackGate> gate;
  bool local = false;  // created by this side, not opened by the remote side
  // The peer's way to close this channel once what was sent on it is on its way (worker thread).
  std::function<void(std::shared_ptr<Impl>)> close_once_sent;
  std::atomic<bool> detached{false};
  // The caller closed the channel: it takes nothing new, though the stack still sends what it holds.
  std::atomic<bool> close_asked{false};
  std::atomic<bool> open_reported{false};
  std::atomic<bool> closed_reported{false};
  std::mutex mu;
  ChannelHandlers handlers;
  bool handlers_set = false;
  bool draining = false;
  std::deque<Event> pending;
};

}  // namespace zelk::rtc
