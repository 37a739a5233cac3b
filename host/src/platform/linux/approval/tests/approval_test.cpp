#include "platform/approval.hpp"

#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace zelk::platform {
namespace {

using namespace std::chrono_literals;

ApprovalPrompt prompt(std::chrono::milliseconds timeout = 30s, std::string title = "zelk Remote - gelen bağlantı") {
  return {std::move(title),
          "\"Ali\" bu bilgisayarı görmek ve kontrol etmek istiyor.\n\nYalnızca kimin bağlandığını biliyorsanız izin verin.",
          "Evet", "Hayır", timeout};
}

// xdotool finds the dialog and acts on it as a person would. Each dialog has a title of its own: the
// dialog of the case before may still be listed while it closes, and window ids do not grow (a new
// client can get a lower id base), so "the newest window" could be that one. Positions are taken
// relative to the window at the moment of the action ($HEIGHT: its height). Keys go to the focused window
// as a person's do: sent to the window itself, the release after the dialog closed on the press fails,
// and the key stays held in the server, repeating into the next dialog. The action's own status is not
// checked.
std::future<bool> ask_and(const std::string& title, const std::string& action) {
  auto answer = std::async(std::launch::async, [title] { return ask_yes_no(prompt(30s, title)); });
  std::string cmd =
      "for i in $(seq 300); do w=$(xdotool search --onlyvisible --name '^" + title +
      "$' | head -n1); [ -n \"$w\" ] && break; sleep 0.1; done; [ -n \"$w\" ] && "
      "eval $(xdotool getwindowgeometry --shell $w) && { " + action + "; true; }";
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
      {"xdotool mousemove --window $w --sync 250 $((HEIGHT - 30)) click 1", true},
      {"xdotool mousemove --window $w --sync 400 $((HEIGHT - 30)) click 1", false},
      {"xdotool windowfocus --sync $w; xdotool key Return", false},  // "No" is preselected
      {"xdotool windowfocus --sync $w; xdotool key Escape", false},
  };
  int n = 0;
  for (const auto& c : cases) EXPECT_EQ(ask_and("zelk onay " + std::to_string(++n), c.action).get(), c.yes) << c.action;
}

TEST(Approval, NoDisplayRefuses) {
  std::string saved = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  unsetenv("DISPLAY");
  EXPECT_FALSE(ask_yes_no(prompt()));
  setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
}  // namespace zelk::platform
