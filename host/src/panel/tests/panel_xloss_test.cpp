// A display that goes away under the panel and the clipboard ends them quietly; the process lives on.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "zelk/testing/own_xserver.hpp"
#include "zelk/testing/wait.hpp"
#include "clipboard/clipboard.hpp"
#include "panel/panel.hpp"
#include "panel/view.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;

using zelk::testing::OwnXServer;

template <class F>
bool wait_for(F&& cond, std::chrono::milliseconds limit = 30s) {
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
