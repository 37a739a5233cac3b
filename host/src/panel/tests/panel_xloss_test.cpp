// A display that goes away under the panel and the clipboard ends them quietly; the process lives on.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "zelk/testing/wait.hpp"
#include "clipboard/clipboard.hpp"
#include "panel/panel.hpp"
#include "panel/view.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;

// A private X server of this test, stopped by its own process id.
class OwnXServer {
 public:
  OwnXServer() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    // The server writes the number and the line end separately, and ends itself when the second write
    // finds the pipe closed: read the whole line.
    std::string number;
    char ch;
    while (read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~OwnXServer() { stop(); }
  const std::string& display() const { return display_; }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

template <class F>
bool wait_for(F&& cond, std::chrono::milliseconds limit = 10s) {
  return zelk::testing::wait_until(cond, limit);
}

TEST(DisplayLoss, PanelAndClipboardEndQuietly) {
  OwnXServer x;
  ASSERT_FALSE(x.display().empty());
  setenv("DISPLAY", x.display().c_str(), 1);

  auto handle = panel::PanelHandle::create();
  ASSERT_TRUE(panel::start_panel_thread(panel::panel_texts("en", "Alice"), nullptr, handle.share()));
  ASSERT_TRUE(wait_for([&] { return handle.window() != 0; }));
  clipboard::set_clipboard_text("held while the display goes");
  auto reader = platform::open_clipboard_reader();
  ASSERT_TRUE(wait_for([&] {
    auto t = reader->read_text();
    return t && t->set_by_host;
  }));

  x.stop();
  EXPECT_TRUE(wait_for([&] { return handle.window() == 0; })) << "the panel thread ended";
  EXPECT_TRUE(wait_for([] { return panel::current_state_for_tests() == nullptr; }));
  EXPECT_FALSE(reader->read_text());
  clipboard::set_clipboard_text("no display now");
  EXPECT_TRUE(wait_for([] { return clipboard::is_last_remote_text("no display now"); }));
  handle.release();
}

}  // namespace
}  // namespace zelk
