// The clipboard on a real X server (run under Xvfb), with xclip playing the local user.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "clipboard/clipboard.hpp"

namespace zelk::clipboard {
namespace {

using namespace std::chrono_literals;

std::string temp_file(const std::string& content) {
  char name[] = "/tmp/zelk-clip-XXXXXX";
  const int fd = mkstemp(name);
  if (fd >= 0) close(fd);
  std::ofstream(name, std::ios::binary) << content;
  return name;
}

// xclip stays in the background serving the text until another client takes the clipboard.
void local_copy(const std::string& content, const char* target = "UTF8_STRING") {
  const std::string file = temp_file(content);
  EXPECT_EQ(std::system(("xclip -selection clipboard -t " + std::string(target) + " -i " + file + " >/dev/null 2>&1").c_str()), 0);
  std::remove(file.c_str());
}

std::string local_paste() {
  std::string out;
  if (FILE* p = popen("xclip -selection clipboard -t UTF8_STRING -o 2>/dev/null", "r")) {
    char buf[65536];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

bool paste_becomes(const std::string& want) {
  for (int i = 0; i < 200; ++i) {
    if (local_paste() == want) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Long enough for the watcher to have polled the clipboard as it now stands.
void one_poll() { std::this_thread::sleep_for(kPollInterval + 150ms); }

std::string big_text(std::size_t bytes, char fill) {
  std::string s;
  while (s.size() + 2 <= bytes) s += "ğ";  // multibyte, so a split inside a character would show
  s.resize(bytes, fill);
  return s;
}

class Watcher {
 public:
  Watcher() {
    auto [tx, rx] = sync::make_channel<Json>();
    rx_ = std::move(rx);
    thread_ = std::thread([stop = stop_, tx = std::move(tx)]() mutable { run_clipboard_watcher(stop, std::move(tx)); });
    std::this_thread::sleep_for(300ms);  // its first read has happened
  }
  ~Watcher() {
    *stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The next text sent to the viewer, or "(none)".
  std::string next() {
    auto m = rx_.recv_for(3s);
    if (!m) return "(none)";
    EXPECT_EQ((*m)["t"], "text");
    return (*m)["s"].get<std::string>();
  }
  std::chrono::milliseconds stop_and_join() {
    const auto t0 = std::chrono::steady_clock::now();
    *stop_ = true;
    thread_.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  }
  bool nothing_queued() { return !rx_.try_recv(); }

 private:
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  sync::Receiver<Json> rx_;
  std::thread thread_;
};

TEST(ClipboardX11, BothWaysWithoutEchoes) {
  local_copy("already here");
  ASSERT_TRUE(paste_becomes("already here"));
  Watcher w;

  local_copy("copied locally");
  EXPECT_EQ(w.next(), "copied locally") << "the text present at the start is not sent";

  // From the viewer: lands on the clipboard and is not sent back.
  set_clipboard_text("from the viewer ğüş");
  EXPECT_TRUE(paste_becomes("from the viewer ğüş"));
  one_poll();
  EXPECT_TRUE(w.nothing_queued());

  // Many viewer texts in a row land in order: the last one stays, none comes back.
  for (int i = 1; i <= 20; ++i) set_clipboard_text("v" + std::to_string(i));
  EXPECT_TRUE(paste_becomes("v20"));
  one_poll();
  EXPECT_TRUE(w.nothing_queued());

  // The limit: exactly 1,000,000 bytes goes, one byte more does not.
  const std::string limit = big_text(kMaxTextBytes, 'a');
  local_copy(limit);
  const std::string got = w.next();
  EXPECT_EQ(got.size(), kMaxTextBytes);
  EXPECT_TRUE(got == limit);
  local_copy(big_text(kMaxTextBytes + 1, 'b'));
  one_poll();
  // An image, then the text before it again: neither is sent.
  local_copy("after the image");
  EXPECT_EQ(w.next(), "after the image") << "the over-limit text was not sent";
  local_copy("\x89PNG not really", "image/png");
  one_poll();
  local_copy("after the image");
  one_poll();
  local_copy("final");
  EXPECT_EQ(w.next(), "final");

  // A large viewer text reaches other programs in INCR pieces, intact.
  const std::string large = big_text(kMaxTextBytes, 'c');
  set_clipboard_text(large);
  EXPECT_TRUE(paste_becomes(large));
  set_clipboard_text(big_text(kMaxTextBytes + 1, 'd'));  // over the limit: ignored
  one_poll();
  EXPECT_TRUE(paste_becomes(large));
  EXPECT_TRUE(w.nothing_queued());

  EXPECT_LT(w.stop_and_join(), kPollInterval + 1s);
}

TEST(ClipboardX11, ReaderTakesLargeTextsInPiecesAndKnowsTheHostsOwn) {
  auto reader = platform::open_clipboard_reader();
  const std::string large = big_text(3'000'000, 'e');  // xclip sends this much with INCR
  local_copy(large);
  ASSERT_TRUE(paste_becomes(large));
  auto got = reader->read_text();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text.size(), large.size());
  EXPECT_TRUE(got->text == large);
  EXPECT_FALSE(got->set_by_host);

  local_copy("not \xff utf-8");
  ASSERT_TRUE(paste_becomes("not \xff utf-8"));
  EXPECT_FALSE(reader->read_text());

  set_clipboard_text("held by the host");
  ASSERT_TRUE(paste_becomes("held by the host"));
  got = reader->read_text();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "held by the host");
  EXPECT_TRUE(got->set_by_host);
}

}  // namespace
}  // namespace zelk::clipboard
