#include "platform/approval.hpp"

#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace zelk::platform {
namespace {

using namespace std::chrono_literals;

ApprovalPrompt prompt(std::chrono::milliseconds timeout = 10s) {
  return {"zelk Remote - gelen bağlantı",
          "\"Ali\" bu bilgisayarı görmek ve kontrol etmek istiyor.\n\nYalnızca kimin bağlandığını biliyorsanız izin verin.",
          "Evet", "Hayır", timeout};
}

// xdotool finds the dialog by its class and acts on it as a person would.
std::future<bool> ask_and(const std::string& action) {
  auto answer = std::async(std::launch::async, [] { return ask_yes_no(prompt()); });
  std::string find = "xdotool search --sync --onlyvisible --classname zelk-approval";
  // $x/$y: the dialog's top-left corner on the screen, $h its height.
  std::string cmd = "w=$(timeout 8 " + find + " | head -n1) && sleep 0.3 && "
                    "eval $(xwininfo -id $w | awk '/Absolute upper-left X/{print \"x=\"$4} "
                    "/Absolute upper-left Y/{print \"y=\"$4} /Height/{print \"h=\"$2}') && " + action;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return answer;
}

TEST(Approval, YesButton) {
  // The window is 460 wide; Yes sits left of No at the bottom right.
  auto a = ask_and("xdotool mousemove --sync $((x + 250)) $((y + h - 30)) click 1");
  EXPECT_TRUE(a.get());
}

TEST(Approval, NoIsPreselectedAndEscapeRefuses) {
  EXPECT_FALSE(ask_and("xdotool key --window $w Return").get());
  EXPECT_FALSE(ask_and("xdotool key --window $w Escape").get());
  EXPECT_TRUE(ask_and("xdotool key --window $w Tab Return").get());
}

TEST(Approval, NoAnswerTimesOut) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ask_yes_no(prompt(600ms)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
}

TEST(Approval, NoDisplayRefuses) {
  std::string saved = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  unsetenv("DISPLAY");
  EXPECT_FALSE(ask_yes_no(prompt()));
  setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
}  // namespace zelk::platform
