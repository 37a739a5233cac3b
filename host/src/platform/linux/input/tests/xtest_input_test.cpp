// The input thread against a real X server: a small client grabs the keyboard, covers the screen and
// logs what arrives, reading characters through the server's current keymap as toolkits do.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "input/input.hpp"
#include "input/tests/fakes.hpp"

// Last: Xlib defines macros (None, Status, Bool) that clash with the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <xkbcommon/xkbcommon-x11.h>

namespace zelk::input {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

class EventLog {
 public:
  EventLog() {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return;
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask;
    win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, DisplayWidth(dpy_, 0), DisplayHeight(dpy_, 0), 0,
                         CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
    XkbSelectEvents(dpy_, XkbUseCoreKbd, XkbMapNotifyMask | XkbNewKeyboardNotifyMask,
                    XkbMapNotifyMask | XkbNewKeyboardNotifyMask);
    XMapRaised(dpy_, win_);
    // The server's own repeats of a key held past its delay would come between the events under test
    // whenever a loaded machine keeps the server that long between a press and its release.
    XAutoRepeatOff(dpy_);
    XSync(dpy_, False);
    for (int i = 0; i < 100; ++i) {
      if (XGrabKeyboard(dpy_, win_, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess) break;
      std::this_thread::sleep_for(10ms);
    }
    int xkb_event = 0;
    XkbQueryExtension(dpy_, nullptr, &xkb_event, nullptr, nullptr, nullptr);
    xkb_event_ = xkb_event;
    ctx_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    XSync(dpy_, False);
    reader_ = std::thread([this] { read(); });
  }
  ~EventLog() {
    if (!dpy_) return;
    stop_ = true;
    // Wake the reader with an event of our own.
    Display* waker = XOpenDisplay(nullptr);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = win_;
    e.xclient.format = 32;
    XSendEvent(waker, win_, False, 0, &e);
    XCloseDisplay(waker);
    reader_.join();
    if (state_) xkb_state_unref(state_);
    if (keymap_) xkb_keymap_unref(keymap_);
    xkb_context_unref(ctx_);
    XCloseDisplay(dpy_);
  }

  bool ok() const { return dpy_ != nullptr; }

  // Waits until `n` lines have arrived (or a limit sized for a loaded machine has passed), then returns
  // them all and starts a new log.
  Lines take(std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 30s, [&] { return lines_.size() >= n; });
    Lines out;
    out.swap(lines_);
    return out;
  }

  // The characters of the key presses among `lines`.
  static std::string typed(const Lines& lines) {
    std::string out;
    for (const auto& l : lines) {
      auto tab = l.find('\t');
      if (l.starts_with("key+") && tab != std::string::npos) out += l.substr(tab + 1);
    }
    return out;
  }

 private:
  void read() {
    while (!stop_) {
      XEvent e;
      XNextEvent(dpy_, &e);
      if (e.type == xkb_event_) {
        keymap_stale_ = true;
        continue;
      }
      char line[128] = {};
      switch (e.type) {
        case KeyPress:
        case KeyRelease: {
          if (keymap_stale_) refresh_keymap();
          std::string text;
          if (e.type == KeyPress && state_) {
            xkb_state_update_mask(state_, e.xkey.state & 0xFF, 0, 0, 0, 0, XkbGroupForCoreState(e.xkey.state));
            char buf[16] = {};
            xkb_state_key_get_utf8(state_, e.xkey.keycode, buf, sizeof buf);
            text = buf;
          }
          std::snprintf(line, sizeof line, "key%c %u", e.type == KeyPress ? '+' : '-', e.xkey.keycode);
          push(text.empty() ? std::string(line) : std::string(line) + "\t" + text);
          break;
        }
        case ButtonPress:
        case ButtonRelease:
          std::snprintf(line, sizeof line, "button%c %u %d,%d", e.type == ButtonPress ? '+' : '-', e.xbutton.button,
                        e.xbutton.x_root, e.xbutton.y_root);
          push(line);
          break;
        case MappingNotify:
          keymap_stale_ = true;
          break;
      }
    }
  }

  void refresh_keymap() {
    keymap_stale_ = false;
    xcb_connection_t* c = XGetXCBConnection(dpy_);
    std::int32_t device = xkb_x11_get_core_keyboard_device_id(c);
    xkb_keymap* keymap = xkb_x11_keymap_new_from_device(ctx_, c, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) return;
    if (state_) xkb_state_unref(state_);
    if (keymap_) xkb_keymap_unref(keymap_);
    keymap_ = keymap;
    state_ = xkb_state_new(keymap_);
  }

  void push(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }

  Display* dpy_ = nullptr;
  Window win_ = 0;
  int xkb_event_ = -1;
  xkb_context* ctx_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  xkb_state* state_ = nullptr;
  bool keymap_stale_ = true;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  Lines lines_;
};

using zelk::input::testing::monitor;

class XTestInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_.ok()) << "no X display";
    dpy_ = XOpenDisplay(nullptr);
    auto tx = start_input_thread(monitor(0, 0, 1920, 1080));
    ASSERT_TRUE(tx.ok()) << tx.error().chain();
    tx_ = std::move(*tx);
  }
  void TearDown() override {
    if (dpy_) XCloseDisplay(dpy_);
  }

  void send(InputEvent e) { ASSERT_EQ(tx_.try_send(Event{std::move(e)}), sync::SendResult::Ok); }

  std::pair<int, int> pointer_after_move(double x, double y) {
    send(MouseMove{x, y});
    // A key press behind the move shows that the thread has applied it.
    send(Key{4, true});
    send(Key{4, false});
    log_.take(2);
    Window root, child;
    int rx = -1, ry = -1, wx, wy;
    unsigned mask;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }

  bool caps_lock_on() {
    XkbStateRec state{};
    XkbGetState(dpy_, XkbUseCoreKbd, &state);
    return state.locked_mods & LockMask;
  }
  void toggle_caps_lock() {
    XTestFakeKeyEvent(dpy_, 66, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, 66, False, CurrentTime);
    XSync(dpy_, False);
    log_.take(2);
  }

  int spare_keys() {
    XkbDescPtr xkb = XkbGetMap(dpy_, XkbKeySymsMask, XkbUseCoreKbd);
    int n = 0;
    for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) n += XkbKeyNumGroups(xkb, kc) == 0;
    XkbFreeKeyboard(xkb, 0, True);
    return n;
  }

  EventLog log_;
  Display* dpy_ = nullptr;
  InputSender tx_;
};

TEST_F(XTestInput, PointerLandsOnTheStreamedMonitor) {
  EXPECT_EQ(pointer_after_move(1, 0), std::make_pair(1919, 0));
  EXPECT_EQ(pointer_after_move(0.5, 0.5), std::make_pair(960, 540));
  EXPECT_EQ(pointer_after_move(-2, 7), std::make_pair(0, 1079));
  ASSERT_EQ(tx_.try_send(Monitor{monitor(960, 540, 960, 540)}), sync::SendResult::Ok);
  EXPECT_EQ(pointer_after_move(0, 0), std::make_pair(960, 540));
  EXPECT_EQ(pointer_after_move(1, 1), std::make_pair(1919, 1079));
}

TEST_F(XTestInput, ButtonsAndWheel) {
  send(MouseButton{0, true, 0.25, 0.5});
  send(MouseButton{0, false, std::nullopt, std::nullopt});
  for (std::uint8_t b : {1, 2, 3, 4}) {
    send(MouseButton{b, true, 0.5, std::nullopt});  // one coordinate: no move
    send(MouseButton{b, false, std::nullopt, std::nullopt});
  }
  send(MouseButton{7, true, 0.9, 0.9});  // nothing at all, not even the move
  EXPECT_EQ(log_.take(10), (Lines{"button+ 1 480,540", "button- 1 480,540", "button+ 3 480,540", "button- 3 480,540",
                                  "button+ 2 480,540", "button- 2 480,540", "button+ 8 480,540", "button- 8 480,540",
                                  "button+ 9 480,540", "button- 9 480,540"}));

  send(Wheel{0, 120});   // down
  send(Wheel{0, -240});  // two up
  send(Wheel{30, 0});    // a quarter notch right, three times: nothing yet
  send(Wheel{30, 0});
  send(Wheel{30, 0});
  send(Wheel{-210, 60});  // 90 - 210: one notch left; half a notch down
  send(Wheel{0, 60});     // the other half
  EXPECT_EQ(log_.take(10), (Lines{"button+ 5 480,540", "button- 5 480,540", "button+ 4 480,540", "button- 4 480,540",
                                  "button+ 4 480,540", "button- 4 480,540", "button+ 6 480,540", "button- 6 480,540",
                                  "button+ 5 480,540", "button- 5 480,540"}));

  // X knows the wheel only as clicks: a huge amount is cut short instead of clicking for minutes.
  send(Wheel{0, INT32_MAX});
  // Let go too: a key still down when the test ends is released as the input thread stops, and that
  // release could reach the next test's window.
  send(Key{4, true});
  send(Key{4, false});
  Lines got = log_.take(202);
  ASSERT_EQ(got.size(), 202u);
  EXPECT_EQ(got[199], "button- 5 480,540");
  EXPECT_EQ(got[200], "key+ 38\ta");
}

TEST_F(XTestInput, KeysGoInByPosition) {
  struct Case {
    std::uint32_t hid;
    unsigned keycode;
  };
  // A, left arrow (extended), keypad 4 (the same scan code, not extended), F13, F24, Print Screen,
  // Pause, right Control, keypad Enter, Application, non-US backslash.
  const Case cases[] = {{4, 38},   {80, 113}, {92, 83},   {104, 191}, {115, 202}, {70, 107},
                        {72, 127}, {228, 105}, {88, 104}, {101, 135}, {100, 94}};
  for (const Case& c : cases) {
    send(Key{c.hid, true});
    send(Key{c.hid, false});
    Lines got = log_.take(2);
    ASSERT_EQ(got.size(), 2u) << c.hid;
    EXPECT_TRUE(got[0].starts_with("key+ " + std::to_string(c.keycode))) << c.hid << ": " << got[0];
    EXPECT_EQ(got[1], "key- " + std::to_string(c.keycode)) << c.hid;
  }
  send(Key{103, true});  // keypad = has no key: nothing
  send(Key{4, true});
  send(Key{4, false});
  EXPECT_EQ(log_.take(2), (Lines{"key+ 38\ta", "key- 38"}));
}

TEST_F(XTestInput, TextThroughTheLayoutAndThroughUnicode) {
  ASSERT_FALSE(caps_lock_on());
  const int spares = spare_keys();

  send(Text{"Ab"});
  Lines got = log_.take(6);
  EXPECT_EQ(got, (Lines{"key+ 50", "key+ 38\tA", "key- 38", "key- 50", "key+ 56\tb", "key- 56"}));

  // Characters on the main block and on the keypad go by the main block.
  send(Text{"*7/-"});
  EXPECT_EQ(log_.take(10), (Lines{"key+ 50", "key+ 17\t*", "key- 17", "key- 50", "key+ 16\t7", "key- 16",
                                  "key+ 61\t/", "key- 61", "key+ 20\t-", "key- 20"}));

  toggle_caps_lock();
  ASSERT_TRUE(caps_lock_on());
  send(Text{"Ab"});
  got = log_.take(4);
  EXPECT_EQ(EventLog::typed(got), "Ab");
  for (const auto& line : got) EXPECT_FALSE(line.starts_with("key+ 38") || line.starts_with("key+ 56")) << line;
  toggle_caps_lock();
  ASSERT_FALSE(caps_lock_on());

  send(Text{"€x\uFFFE😀\n"});  // a noncharacter types nothing
  got = log_.take(8);
  EXPECT_EQ(EventLog::typed(got), "€x😀\r");  // Enter types a carriage return
  // The text's temporary keys stay mapped for a while after it, so that a client reading the key
  // press late still finds its character; an event after that while gives them back.
  EXPECT_LT(spare_keys(), spares);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  send(Key{4, true});
  send(Key{4, false});
  EXPECT_EQ(log_.take(2), (Lines{"key+ 38\ta", "key- 38"}));  // and the text was typed once
  EXPECT_EQ(spare_keys(), spares);
}

TEST_F(XTestInput, ReleasesHeldKeysAndButtonsInOrder) {
  send(MouseMove{0.5, 0.5});
  send(Key{225, true});  // left Shift
  send(Key{4, true});    // A
  send(Key{4, true});    // auto-repeat: the server ignores a press of a key that is down
  send(MouseButton{0, true, std::nullopt, std::nullopt});
  send(MouseButton{1, true, std::nullopt, std::nullopt});
  send(ReleaseAll{});
  Lines got = log_.take(8);
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(Lines(got.begin() + 4, got.end()), (Lines{"key- 38", "key- 50", "button- 1 960,540", "button- 3 960,540"}));

  // The session ends without a release: the thread still lets go, Shift first.
  send(Key{225, true});
  send(MouseButton{0, true, std::nullopt, std::nullopt});
  tx_.reset();
  EXPECT_EQ(log_.take(4), (Lines{"key+ 50", "button+ 1 960,540", "key- 50", "button- 1 960,540"}));
}

TEST_F(XTestInput, ThreadIsNamed) {
  int named = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    named += name == "zelk-input";
  }
  EXPECT_GE(named, 1);
}

// A private X server whose death the test controls.
class OwnXvfb {
 public:
  OwnXvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"Xvfb", "-nolisten", "tcp", "-screen", "0", "640x480x24", "-displayfd", "3", nullptr};
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    char buf[32] = {};
    ssize_t n = pid_ > 0 ? ::read(fds[0], buf, sizeof buf - 1) : 0;
    if (n > 0) display_ = ":" + std::string(buf, static_cast<std::size_t>(n - (buf[n - 1] == '\n')));
    close(fds[0]);
  }
  ~OwnXvfb() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = 0;
  std::string display_;
};

TEST(XTestBackend, LostDisplayFailsSendsAndIsFoundAgain) {
  std::string saved = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  auto server = std::make_unique<OwnXvfb>();
  ASSERT_FALSE(server->display().empty());
  setenv("DISPLAY", server->display().c_str(), 1);
  auto backend = platform::make_input_backend();
  backend->attach_input_desktop();
  const platform::InputRecord move =
      platform::MouseRecord{0, 0, 0, platform::kMouseMove | platform::kMouseVirtualDesk | platform::kMouseAbsolute};
  EXPECT_TRUE(backend->send({&move, 1}));
  EXPECT_EQ(backend->virtual_screen().width, 640);
  backend->end_event();

  server->stop();
  EXPECT_FALSE(backend->send({&move, 1}));  // and the process is still here
  EXPECT_FALSE(backend->send({&move, 1}));
  backend->end_event();

  server = std::make_unique<OwnXvfb>();  // the display that has the user now
  setenv("DISPLAY", server->display().c_str(), 1);
  backend->attach_input_desktop();
  EXPECT_TRUE(backend->send({&move, 1}));
  backend->end_event();
  backend.reset();
  setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
}  // namespace zelk::input
