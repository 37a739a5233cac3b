#include "clipboard/clipboard.hpp"

#include <deque>

#include <gtest/gtest.h>

namespace zelk::clipboard {
namespace {

using platform::ClipboardText;

// One step of the local clipboard as the watcher's polls find it: a text, a text the host's own owner
// serves, or no text (an image, an empty or unreadable clipboard).
struct Poll {
  std::optional<std::string> text;
  bool by_host = false;
  const char* viewer_sent = nullptr;  // the viewer's text that arrived before this poll
};
Poll text(std::string s) { return {std::move(s)}; }
Poll none() { return {}; }

// Runs the watcher over the polls (the first one is the start) and returns what it sent.
std::vector<std::string> watch(std::vector<Poll> polls) {
  std::atomic<bool> stop{false};
  auto [tx, rx] = sync::make_channel<Json>();
  std::size_t i = 0;
  const WatcherEnv env{[&]() -> std::optional<ClipboardText> {
                         const Poll& p = polls[i];
                         if (p.viewer_sent) remember_remote_text(p.viewer_sent);
                         if (!p.text) return std::nullopt;
                         return ClipboardText{*p.text, p.by_host};
                       },
                       [&] {
                         if (++i + 1 == polls.size()) stop = true;
                       }};
  run_watcher(stop, tx, env);
  std::vector<std::string> sent;
  while (auto m = rx.try_recv()) {
    EXPECT_EQ(m->size(), 2u);
    EXPECT_EQ((*m)["t"], "text");
    sent.push_back((*m)["s"].get<std::string>());
  }
  return sent;
}

TEST(ClipboardWatcher, SendsWhatTheLocalUserCopies) {
  struct Case {
    const char* name;
    std::vector<Poll> polls;
    std::vector<std::string> sent;
  };
  const std::string limit(kMaxTextBytes, 'a');
  const std::string over(kMaxTextBytes + 1, 'b');
  const Case cases[] = {
      {"start text is seen, not sent", {text("old"), text("old"), text("new")}, {"new"}},
      {"empty start: the old text counts as new", {none(), text("old")}, {"old"}},
      {"image after text, then the same text", {text("a"), none(), text("a"), text("b")}, {"b"}},
      {"unchanged is sent once", {text("a"), text("b"), text("b"), text("c"), text("b")}, {"b", "c", "b"}},
      {"limit", {text(""), text(limit), text(over), text(over)}, {limit}},
      {"over the limit stays seen", {text(""), text(over), none(), text(over)}, {}},
      {"the host's own text is never sent", {text("x"), {"v1", true}, {"v2", true}}, {}},
  };
  for (const auto& c : cases) {
    remember_remote_text("\x01unrelated");
    EXPECT_EQ(watch(c.polls), c.sent) << c.name;
  }
}

TEST(ClipboardWatcher, ViewerTextsAreNotSentBack) {
  remember_remote_text("\x01unrelated");
  // The viewer sends X; the user copies Y and X again: X stays the viewer's until it sends another.
  Poll x_from_viewer = text("X");
  x_from_viewer.viewer_sent = "X";
  Poll z_from_viewer = text("Z");
  z_from_viewer.viewer_sent = "Z";
  EXPECT_EQ(watch({text("start"), x_from_viewer, text("Y"), text("X"), z_from_viewer, text("X")}),
            (std::vector<std::string>{"Y", "X"}));
}

TEST(ClipboardWatcher, ClosedQueueDropsAndStopEnds) {
  std::atomic<bool> stop{false};
  auto [tx, rx] = sync::make_channel<Json>();
  rx.close();
  int reads = 0;
  const WatcherEnv env{[&]() -> std::optional<ClipboardText> { return ClipboardText{std::to_string(reads++)}; },
                       [&] {
                         if (reads == 5) stop = true;
                       }};
  run_watcher(stop, tx, env);  // goes on polling past the closed queue
  EXPECT_EQ(reads, 6) << "the flag is seen after the pause and the read that follow it";
}

TEST(ClipboardWatcher, DetachedThreadLetsGoOfTheQueueWhenStopped) {
  auto stop = std::make_shared<std::atomic<bool>>(true);
  auto [tx, rx] = sync::make_channel<Json>();
  ASSERT_TRUE(start_clipboard_watcher(stop, std::move(tx)));
  EXPECT_FALSE(rx.recv_for(std::chrono::seconds(10)));
  EXPECT_TRUE(rx.closed());
}

}  // namespace
}  // namespace zelk::clipboard
