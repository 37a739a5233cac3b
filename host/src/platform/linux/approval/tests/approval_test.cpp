#include "platform/approval.hpp"

#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace zelk::platform {
namespace {

using namespace std::chrono_literals;

ApprovalPrompt prompt(std::chrono::milliseconds timeout = 30s) {
  return {"zelk Remote - gelen bağlantı",
          "\"Ali\" bu bilgisayarı görmek ve kontrol etmek istiyor.\n\nYalnızca kimin bağlandığını biliyorsanız izin verin.",
          "Evet", "Hayır", timeout};
}

// xdotool finds the dialog by its class and acts on it as a person would. The action's own status is
// not checked: the dialog closes on the first key, so xdotool's key release may find no window.
std::future<bool> ask_and(const std::string& action) {
  auto answer = std::async(std::launch::async, [] { return ask_yes_no(prompt()); });
  // $w: the newest dialog (a closed one may still be listed for a moment); $x/$y: its top-left corner
  // on the screen; $h: its height.
  std::string cmd =
      "for i in $(seq 200); do w=$(xdotool search --onlyvisible --classname zelk-approval | sort -n | tail -n1); "
      "[ -n \"$w\" ] && break; sleep 0.1; done; [ -n \"$w\" ] && sleep 0.3 && "
      "eval $(xwininfo -id $w | awk '/Absolute upper-left X/{print \"x=\"$4} "
      "/Absolute upper-left Y/{print \"y=\"$4} /Height/{print \"h=\"$2}') && { " + action + "; true; }";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return answer;
}

TEST(Approval, NoAnswerTimesOut) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ask_yes_no(prompt(600ms)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
}

TEST(Approval, Answers) {
  const struct { const char* action; bool yes; } cases[] = {
      // Yes sits left of No at the bottom right of the 460-pixel-wide dialog.
      {"xdotool mousemove --sync $((x + 250)) $((y + h - 30)) click 1", true},
      {"xdotool mousemove --sync $((x + 400)) $((y + h - 30)) click 1", false},
      {"xdotool key --window $w Return", false},  // "No" is preselected
      {"xdotool key --window $w Escape", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ask_and(c.action).get(), c.yes) << c.action;
}

TEST(Approval, NoDisplayRefuses) {
  std::string saved = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  unsetenv("DISPLAY");
  EXPECT_FALSE(ask_yes_no(prompt()));
  setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
}  // namespace zelk::platform
