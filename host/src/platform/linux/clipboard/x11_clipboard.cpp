// The CLIPBOARD selection through XCB (its errors come back as values, never as a process exit).
//
// Reading asks the selection's owner for UTF8_STRING and takes large answers in INCR pieces. Writing
// goes through one owner thread for the whole process: X has no clipboard memory of its own, so the text
// lives as long as some client keeps serving it, and that client must outlive any one session.
#include "platform/clipboard.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>
#include <thread>
#include <vector>

#include "zelk/text.hpp"

namespace zelk::platform {

namespace {

using Clock = std::chrono::steady_clock;

// An owner slower than this is treated as holding no text for that poll.
constexpr auto kAnswerTimeout = std::chrono::milliseconds(1000);
// Larger clipboard texts are not held in memory: reading them gives no text.
constexpr std::size_t kReadCap = std::size_t{64} << 20;
// Texts above this go out in INCR pieces of this size, as common toolkits do, so that a requestor never
// needs one huge property.
constexpr std::size_t kChunk = 256 * 1024;
// An INCR transfer whose requestor stops taking pieces is dropped after this.
constexpr auto kTransferIdle = std::chrono::seconds(5);

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;
using Event = Reply<xcb_generic_event_t>;

struct Atoms {
  xcb_atom_t clipboard = 0, utf8 = 0, incr = 0, targets = 0, timestamp = 0, stamp = 0;
};

std::vector<xcb_atom_t> intern(xcb_connection_t* c, const std::vector<std::string>& names) {
  std::vector<xcb_intern_atom_cookie_t> cookies;
  for (const auto& n : names) cookies.push_back(xcb_intern_atom(c, 0, static_cast<std::uint16_t>(n.size()), n.data()));
  std::vector<xcb_atom_t> out;
  for (auto& ck : cookies) {
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, ck, nullptr));
    out.push_back(r ? r->atom : xcb_atom_t{XCB_ATOM_NONE});
  }
  return out;
}

Atoms intern_atoms(xcb_connection_t* c) {
  auto a = intern(c, {"CLIPBOARD", "UTF8_STRING", "INCR", "TARGETS", "TIMESTAMP", "ZELK_CLIPBOARD_TIME"});
  return {a[0], a[1], a[2], a[3], a[4], a[5]};
}

xcb_screen_t* screen_of(xcb_connection_t* c, int number) {
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; it.rem; ++i, xcb_screen_next(&it))
    if (i == number) return it.data;
  return nullptr;
}

// A connection to the default display with its screen and atoms; nothing (and no connection left open)
// when the display cannot be reached.
xcb_connection_t* connect_display(xcb_screen_t*& screen, Atoms& atoms) {
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
  screen = xcb_connection_has_error(c) ? nullptr : screen_of(c, screen_number);
  if (!screen) {
    xcb_disconnect(c);
    return nullptr;
  }
  atoms = intern_atoms(c);
  return c;
}

int response_type(const xcb_generic_event_t* ev) { return ev->response_type & 0x7f; }

// Waits for the event that `match` accepts, handing every other one to `other`; nothing at the deadline
// or when the connection breaks.
template <class Match, class Other>
Event wait_event(xcb_connection_t* c, Clock::time_point deadline, Match&& match, Other&& other) {
  for (;;) {
    while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
      Event ev(raw);
      if (match(ev.get())) return ev;
      other(ev.get());
    }
    if (xcb_connection_has_error(c)) return nullptr;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return nullptr;
    pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
    poll(&p, 1, static_cast<int>(left) + 1);
  }
}

struct Property {
  xcb_atom_t type = 0;
  std::uint8_t format = 0;
  std::string data;
};

// Takes a whole property and deletes it; nothing when it cannot be read or holds more than `cap` bytes.
std::optional<Property> take_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop, std::size_t cap) {
  Property out;
  std::uint32_t offset = 0;  // in 32-bit units, as the protocol counts
  for (;;) {
    auto ck = xcb_get_property(c, 1, w, prop, XCB_GET_PROPERTY_TYPE_ANY, offset, 1u << 20);
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(c, ck, nullptr));
    if (!r) return std::nullopt;
    out.type = r->type;
    out.format = r->format;
    const int len = xcb_get_property_value_length(r.get());
    if (len < 0 || out.data.size() + static_cast<std::size_t>(len) > cap) return std::nullopt;
    out.data.append(static_cast<const char*>(xcb_get_property_value(r.get())), static_cast<std::size_t>(len));
    if (r->bytes_after == 0) return out;
    offset += static_cast<std::uint32_t>(len) / 4;
  }
}

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char ch : s) text::append_utf8(out, ch);
  return out;
}

class Owner {
 public:
  static Owner& get() {
    static Owner* owner = new Owner();  // its thread runs for the life of the process
    return *owner;
  }

  void post(std::string text, std::function<void(const std::string&)> hook) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back({std::move(text), std::move(hook)});
    }
    std::call_once(started_, [this] {
      try {
        std::thread([this] { loop(); }).detach();
        running_ = true;
      } catch (const std::system_error&) {
      }
    });
    if (!running_) {
      // No owner thread: the texts are lost, but they still count as the viewer's.
      for (auto& item : take_queue()) item.hook(item.text);
      return;
    }
    wake();
  }

  // The text being served, when `owner` is this process's owner window.
  std::optional<std::string> served_text(xcb_window_t owner) {
    std::lock_guard lock(mutex_);
    if (owner == XCB_NONE || owner != window_ || !current_) return std::nullopt;
    return *current_;
  }

 private:
  struct Item {
    std::string text;
    std::function<void(const std::string&)> hook;
  };
  struct Transfer {
    xcb_window_t requestor;
    xcb_atom_t property;
    std::shared_ptr<const std::string> data;
    std::size_t offset = 0;
    Clock::time_point last;
  };

  Owner() : wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void wake() {
    if (wake_fd_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
  }
  void drain_wake() {
    std::uint64_t v;
    if (wake_fd_ >= 0) [[maybe_unused]] auto n = read(wake_fd_, &v, sizeof v);
  }
  std::deque<Item> take_queue() {
    std::lock_guard lock(mutex_);
    return std::exchange(queue_, {});
  }
  bool queue_empty() {
    std::lock_guard lock(mutex_);
    return queue_.empty();
  }
  // Waits for a wake-up, or at most `ms` (-1: no limit); without an eventfd it looks again every 50 ms.
  void wait(int ms, int x_fd) {
    pollfd p[2] = {{wake_fd_, POLLIN, 0}, {x_fd, POLLIN, 0}};
    const int n = x_fd >= 0 ? 2 : 1;
    if (wake_fd_ < 0) {
      p[0].fd = -1;
      ms = (ms < 0 || ms > 50) ? 50 : ms;
    }
    poll(p, n, ms);
    drain_wake();
  }

  void loop() {
    for (;;) {
      if (!c_) {
        while (queue_empty()) wait(-1, -1);
        if (!connect()) {
          for (auto& item : take_queue()) item.hook(item.text);
          continue;
        }
      }
      while (xcb_generic_event_t* raw = xcb_poll_for_event(c_)) handle(Event(raw).get());
      if (xcb_connection_has_error(c_)) {
        disconnect();
        continue;
      }
      for (auto& item : take_queue()) offer(std::move(item));
      expire_transfers();
      xcb_flush(c_);
      // Replies read while offering may have brought events along that poll() would not see.
      if (xcb_generic_event_t* raw = xcb_poll_for_queued_event(c_)) {
        handle(Event(raw).get());
        continue;
      }
      wait(transfers_.empty() ? -1 : 1000, xcb_get_file_descriptor(c_));
    }
  }

  bool connect() {
    xcb_screen_t* screen = nullptr;
    c_ = connect_display(screen, atoms_);
    if (!c_) {
      disconnect();
      return false;
    }
    const std::size_t max_request = static_cast<std::size_t>(xcb_get_maximum_request_length(c_)) * 4;
    chunk_ = std::min(kChunk, max_request > 1024 ? max_request - 1024 : max_request / 2);
    const xcb_window_t w = xcb_generate_id(c_);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen->root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c_);
    std::lock_guard lock(mutex_);
    window_ = w;
    return true;
  }

  void disconnect() {
    if (c_) xcb_disconnect(c_);
    c_ = nullptr;
    transfers_.clear();
    std::lock_guard lock(mutex_);
    window_ = XCB_NONE;
    current_.reset();
  }

  // A server timestamp for taking the selection: a zero-length append to our own window's property
  // comes back as a PropertyNotify carrying the server's time.
  xcb_timestamp_t server_time() {
    xcb_change_property(c_, XCB_PROP_MODE_APPEND, window_, atoms_.stamp, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(c_);
    Event ev = wait_event(
        c_, Clock::now() + kAnswerTimeout,
        [&](xcb_generic_event_t* e) {
          if (response_type(e) != XCB_PROPERTY_NOTIFY) return false;
          auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
          return p->window == window_ && p->atom == atoms_.stamp;
        },
        [&](xcb_generic_event_t* e) { handle(e); });
    return ev ? reinterpret_cast<xcb_property_notify_event_t*>(ev.get())->time : XCB_CURRENT_TIME;
  }

  void offer(Item item) {
    item.hook(item.text);
    auto data = std::make_shared<const std::string>(std::move(item.text));
    const xcb_timestamp_t time = server_time();
    xcb_set_selection_owner(c_, window_, atoms_.clipboard, time);
    Reply<xcb_get_selection_owner_reply_t> r(
        xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, atoms_.clipboard), nullptr));
    std::lock_guard lock(mutex_);
    if (r && r->owner == window_) {
      current_ = std::move(data);
      acquired_ = time;
    } else {
      current_.reset();
    }
  }

  void handle(xcb_generic_event_t* ev) {
    switch (response_type(ev)) {
      case XCB_SELECTION_REQUEST:
        serve(*reinterpret_cast<xcb_selection_request_event_t*>(ev));
        break;
      case XCB_SELECTION_CLEAR: {
        // Another client took the clipboard, unless we took it back since.
        Reply<xcb_get_selection_owner_reply_t> r(
            xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, atoms_.clipboard), nullptr));
        if (!r || r->owner != window_) {
          std::lock_guard lock(mutex_);
          current_.reset();
        }
        break;
      }
      case XCB_PROPERTY_NOTIFY: {
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
        if (p->state == XCB_PROPERTY_DELETE) next_piece(p->window, p->atom);
        break;
      }
      default:
        break;  // errors about requestors that went away, and anything else
    }
  }

  void serve(const xcb_selection_request_event_t& req) {
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = req.time;
    n.requestor = req.requestor;
    n.selection = req.selection;
    n.target = req.target;
    n.property = XCB_NONE;
    // Clients older than the current conventions give no property: the target names it.
    const xcb_atom_t prop = req.property == XCB_NONE ? req.target : req.property;
    std::shared_ptr<const std::string> data;
    xcb_timestamp_t acquired;
    {
      std::lock_guard lock(mutex_);
      data = current_;
      acquired = acquired_;
    }
    if (req.selection == atoms_.clipboard && req.owner == window_ && data) {
      if (req.target == atoms_.targets) {
        const xcb_atom_t list[] = {atoms_.targets, atoms_.timestamp, atoms_.utf8};
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req.requestor, prop, XCB_ATOM_ATOM, 32, 3, list);
        n.property = prop;
      } else if (req.target == atoms_.timestamp) {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req.requestor, prop, XCB_ATOM_INTEGER, 32, 1, &acquired);
        n.property = prop;
      } else if (req.target == atoms_.utf8) {
        if (data->size() <= chunk_) {
          xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req.requestor, prop, atoms_.utf8, 8,
                              static_cast<std::uint32_t>(data->size()), data->data());
        } else {
          const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
          xcb_change_window_attributes(c_, req.requestor, XCB_CW_EVENT_MASK, &mask);
          const std::uint32_t size = static_cast<std::uint32_t>(data->size());
          xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req.requestor, prop, atoms_.incr, 32, 1, &size);
          std::erase_if(transfers_, [&](const Transfer& t) { return t.requestor == req.requestor && t.property == prop; });
          transfers_.push_back({req.requestor, prop, data, 0, Clock::now()});
        }
        n.property = prop;
      }
    }
    xcb_send_event(c_, 0, req.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
    xcb_flush(c_);
  }

  // The requestor deleted the property: it took the last piece and waits for the next; after the last
  // piece comes an empty one.
  void next_piece(xcb_window_t w, xcb_atom_t prop) {
    auto it = std::find_if(transfers_.begin(), transfers_.end(),
                           [&](const Transfer& t) { return t.requestor == w && t.property == prop; });
    if (it == transfers_.end()) return;
    const std::size_t n = std::min(chunk_, it->data->size() - it->offset);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, prop, atoms_.utf8, 8, static_cast<std::uint32_t>(n),
                        it->data->data() + it->offset);
    if (n == 0) {
      transfers_.erase(it);
      stop_watching(w);
    } else {
      it->offset += n;
      it->last = Clock::now();
    }
    xcb_flush(c_);
  }

  void stop_watching(xcb_window_t w) {
    if (std::any_of(transfers_.begin(), transfers_.end(), [&](const Transfer& t) { return t.requestor == w; })) return;
    const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(c_, w, XCB_CW_EVENT_MASK, &none);
  }

  void expire_transfers() {
    const auto now = Clock::now();
    std::vector<xcb_window_t> gone;
    std::erase_if(transfers_, [&](const Transfer& t) {
      if (now - t.last < kTransferIdle) return false;
      gone.push_back(t.requestor);
      return true;
    });
    for (auto w : gone) stop_watching(w);
  }

  std::once_flag started_;
  std::atomic<bool> running_{false};
  const int wake_fd_;

  // Owner thread only.
  xcb_connection_t* c_ = nullptr;
  Atoms atoms_;
  std::size_t chunk_ = kChunk;
  std::vector<Transfer> transfers_;

  std::mutex mutex_;  // guards what follows; never held across a request to the server
  std::deque<Item> queue_;
  xcb_window_t window_ = XCB_NONE;
  std::shared_ptr<const std::string> current_;
  xcb_timestamp_t acquired_ = XCB_CURRENT_TIME;
};

class XcbReader final : public ClipboardReader {
 public:
  ~XcbReader() override { disconnect(); }

  std::optional<ClipboardText> read_text() override {
    if (!c_ && !connect()) return std::nullopt;
    auto text = read_once();
    if (xcb_connection_has_error(c_)) disconnect();
    return text;
  }

 private:
  bool connect() {
    xcb_screen_t* screen = nullptr;
    c_ = connect_display(screen, atoms_);
    if (!c_) {
      disconnect();
      return false;
    }
    prop_ = intern(c_, {"ZELK_CLIPBOARD"})[0];
    window_ = xcb_generate_id(c_);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, -10, -10, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c_);
    return true;
  }

  void disconnect() {
    if (c_) xcb_disconnect(c_);
    c_ = nullptr;
  }

  // A read that gave up may still get pieces from a slow owner; the next reads use a fresh property
  // so those cannot pass for an answer.
  std::nullopt_t give_up() {
    prop_ = intern(c_, {"ZELK_CLIPBOARD_" + std::to_string(++abandoned_)})[0];
    return std::nullopt;
  }

  std::optional<ClipboardText> read_once() {
    Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, atoms_.clipboard), nullptr));
    if (!owner || owner->owner == XCB_NONE) return std::nullopt;
    if (auto served = Owner::get().served_text(owner->owner)) return ClipboardText{std::move(*served), true};

    while (xcb_generic_event_t* raw = xcb_poll_for_event(c_)) std::free(raw);
    xcb_delete_property(c_, window_, prop_);
    xcb_convert_selection(c_, window_, atoms_.clipboard, atoms_.utf8, prop_, XCB_CURRENT_TIME);
    xcb_flush(c_);
    auto ignore = [](xcb_generic_event_t*) {};
    Event ev = wait_event(
        c_, Clock::now() + kAnswerTimeout,
        [&](xcb_generic_event_t* e) {
          return response_type(e) == XCB_SELECTION_NOTIFY &&
                 reinterpret_cast<xcb_selection_notify_event_t*>(e)->requestor == window_;
        },
        ignore);
    if (!ev) return give_up();
    if (reinterpret_cast<xcb_selection_notify_event_t*>(ev.get())->property == XCB_NONE) return std::nullopt;
    auto first = take_property(c_, window_, prop_, kReadCap);
    if (!first) return give_up();

    Property whole = std::move(*first);
    if (whole.type == atoms_.incr) {
      whole = {};
      for (bool started = false;;) {
        Event note = wait_event(
            c_, Clock::now() + kAnswerTimeout,
            [&](xcb_generic_event_t* e) {
              if (response_type(e) != XCB_PROPERTY_NOTIFY) return false;
              auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
              return p->window == window_ && p->atom == prop_ && p->state == XCB_PROPERTY_NEW_VALUE;
            },
            ignore);
        if (!note) return give_up();
        auto piece = take_property(c_, window_, prop_, kReadCap - whole.data.size());
        if (!piece) return give_up();
        if (piece->data.empty()) break;
        if (!started) {
          whole.type = piece->type;
          whole.format = piece->format;
          started = true;
        }
        whole.data += piece->data;
      }
    }
    if (whole.format != 8) return std::nullopt;
    std::string text;
    if (whole.type == atoms_.utf8)
      text = std::move(whole.data);
    else if (whole.type == XCB_ATOM_STRING)
      text = latin1_to_utf8(whole.data);
    else
      return std::nullopt;
    if (!text::valid_utf8(text)) return std::nullopt;
    return ClipboardText{std::move(text), false};
  }

  xcb_connection_t* c_ = nullptr;
  Atoms atoms_;
  xcb_atom_t prop_ = XCB_NONE;
  xcb_window_t window_ = XCB_NONE;
  unsigned abandoned_ = 0;
};

}  // namespace

std::unique_ptr<ClipboardReader> open_clipboard_reader() { return std::make_unique<XcbReader>(); }

void post_clipboard_text(std::string text, std::function<void(const std::string&)> before_offer) {
  if (!before_offer) before_offer = [](const std::string&) {};
  Owner::get().post(std::move(text), std::move(before_offer));
}

}  // namespace zelk::platform
