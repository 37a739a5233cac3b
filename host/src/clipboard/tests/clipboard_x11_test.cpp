// The clipboard on a real X server (run under Xvfb), with xclip playing the local user.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "clipboard/clipboard.hpp"
#include "zelk/testing/wait.hpp"
#include "zelk/thread.hpp"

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

// Every wait ends as soon as what it waits for has happened; the limit only ends one that never comes,
// sized for a machine with several busy processes per core.
constexpr auto kLimit = 30s;

bool paste_becomes(const std::string& want) {
  return zelk::testing::wait_until([&] { return local_paste() == want; }, kLimit);
}

std::string big_text(std::size_t bytes, char fill) {
  std::string s;
  while (s.size() + 2 <= bytes) s += "ğ";  // multibyte, so a split inside a character would show
  s.resize(bytes, fill);
  return s;
}

// The watcher as the host runs it (the X reader, the poll interval's pause that a stop ends), with its
// looks at the clipboard counted: the test knows when the watcher has seen the clipboard as it now
// stands instead of guessing how long a look takes.
class Watcher {
 public:
  Watcher() {
    auto [tx, rx] = sync::make_channel<Json>();
    rx_ = std::move(rx);
    thread_ = std::thread([this, tx = std::move(tx)]() mutable {
      std::shared_ptr<platform::ClipboardReader> reader = platform::open_clipboard_reader();
      const WatcherEnv env{[this, reader] {
                             {
                               std::lock_guard lock(mu_);
                               ++begun_;
                             }
                             auto text = reader->read_text();
                             {
                               std::lock_guard lock(mu_);
                               ++done_;
                             }
                             cv_.notify_all();
                             return text;
                           },
                           [stop = stop_] { sleep_unless(*stop, kPollInterval); }};
      run_watcher(*stop_, tx, env);
      {
        std::lock_guard lock(mu_);
        ended_ = true;
      }
      cv_.notify_all();
    });
    // Its first look takes the text present at the start as seen.
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, kLimit, [&] { return done_ >= 1; })) << "the watcher never looked";
  }
  ~Watcher() {
    *stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Waits until a look that began after this call has ended.
  bool looked() {
    std::unique_lock lock(mu_);
    const int after = begun_ + 1;
    return cv_.wait_for(lock, kLimit, [&] { return done_ >= after; });
  }
  // The next text sent to the viewer, or "(none)".
  std::string next() {
    auto m = rx_.recv_for(kLimit);
    if (!m) return "(none)";
    EXPECT_EQ((*m)["t"], "text");
    return (*m)["s"].get<std::string>();
  }
  // Stops the watcher; false when it has not ended within the limit.
  bool stop_and_join() {
    *stop_ = true;
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kLimit, [&] { return ended_; })) return false;
    lock.unlock();
    thread_.join();
    return true;
  }
  bool nothing_queued() { return !rx_.try_recv(); }

 private:
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  sync::Receiver<Json> rx_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int begun_ = 0, done_ = 0;  // looks at the clipboard
  bool ended_ = false;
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
  ASSERT_TRUE(w.looked());
  EXPECT_TRUE(w.nothing_queued());

  // Many viewer texts in a row land in order: the last one stays, none comes back.
  for (int i = 1; i <= 20; ++i) set_clipboard_text("v" + std::to_string(i));
  EXPECT_TRUE(paste_becomes("v20"));
  ASSERT_TRUE(w.looked());
  EXPECT_TRUE(w.nothing_queued());

  // The limit: exactly 1,000,000 bytes goes, one byte more does not.
  const std::string limit = big_text(kMaxTextBytes, 'a');
  local_copy(limit);
  const std::string got = w.next();
  EXPECT_EQ(got.size(), kMaxTextBytes);
  EXPECT_TRUE(got == limit);
  local_copy(big_text(kMaxTextBytes + 1, 'b'));
  ASSERT_TRUE(w.looked());
  // An image, then the text before it again: neither is sent.
  local_copy("after the image");
  EXPECT_EQ(w.next(), "after the image") << "the over-limit text was not sent";
  local_copy("\x89PNG not really", "image/png");
  ASSERT_TRUE(w.looked());
  local_copy("after the image");
  ASSERT_TRUE(w.looked());
  local_copy("final");
  EXPECT_EQ(w.next(), "final");

  // A large viewer text reaches other programs in INCR pieces, intact.
  const std::string large = big_text(kMaxTextBytes, 'c');
  set_clipboard_text(large);
  EXPECT_TRUE(paste_becomes(large));
  set_clipboard_text(big_text(kMaxTextBytes + 1, 'd'));  // over the limit: ignored
  ASSERT_TRUE(w.looked());
  EXPECT_TRUE(paste_becomes(large));
  EXPECT_TRUE(w.nothing_queued());

  EXPECT_TRUE(w.stop_and_join());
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
