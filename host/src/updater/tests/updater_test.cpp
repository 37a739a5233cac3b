#include "updater/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "api/operations.hpp"
#include "platform/service_manager.hpp"
#include "log/log.hpp"
#include "updater/tests/feed_fixture.hpp"
#include "zelk/base64.hpp"
#include "zelk/cat.hpp"
#include "zelk/testing/wait.hpp"

namespace zelk::updater {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kLabel = "zelk-test-lbl1";
// The waits end as soon as what they wait for happens; the limit only ends one that never comes, sized
// for a machine with several busy processes per core.
constexpr std::chrono::milliseconds kLimit = 30s;

using namespace feed_fixture;

// The local HTTPS feed: serves a folder that each test fills with its own case.
struct FeedServer : FolderFeed {
  FeedServer() : FolderFeed(UPDATER_HTTPS_FIXTURE) {}
  std::string base(const std::string& kase) const { return feed(kase) + "/"; }
};

const FeedServer& server() { return zelk::testing::for_all_tests<FeedServer>(); }

struct LogLines {
  std::mutex m;
  std::vector<std::string> lines;
  LogLines() {
    log::set_sink_for_tests([this](log::Level level, std::string_view target, std::string_view message) {
      if (target != "zelk_host::updater") return;
      std::lock_guard l(m);
      lines.push_back(cat(static_cast<int>(level), " ", message));
    });
  }
  ~LogLines() { log::set_sink_for_tests(nullptr); }
  bool has(const std::string& line) {
    std::lock_guard l(m);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};
constexpr const char* kDebug = "4 ";
constexpr const char* kInfo = "3 ";

const std::string kOld = "#!/bin/sh\necho old\n";
const std::string kNew = "#!/bin/sh\necho new 1.0.4\n";

struct Release {
  std::string version = "1.0.4";
  std::string url_tail = "zelk-host-1.0.4";
  std::string sha256 = hex_sha256(kNew);
  std::string label = kLabel;
  std::string body = kNew;
};

class Updater : public ::testing::Test {
 protected:
  Signer signer;
  TempDir install, config;
  LogLines logs;
  int restarts = 0;

  std::string manifest_json(const Release& r, const std::string& kase) {
    Manifest m{r.version, server().base(kase) + r.url_tail, r.sha256, ""};
    m.signature = signer.sign(update_message(r.label, m));
    return cat(R"({"version":")", m.version, R"(","url":")", m.url, R"(","sha256":")", m.sha256,
               R"(","signature":")", m.signature, R"(","notes":{"x":[1,2]}})");
  }
  // A case folder holding the manifest and, under its url, the executable.
  std::string publish(const std::string& kase, const Release& r) {
    write_file(server().folder(kase) / cat("host-", kPlatform, ".json"), manifest_json(r, kase));
    write_file(server().folder(kase) / r.url_tail, r.body);
    return kase;
  }
  Context context(const std::string& kase) {
    write_file(install.path / "zelk-host", kOld);
    Context c;
    c.executable = install.path / "zelk-host";
    c.installed_copy = true;
    c.feed = {server().base(kase), kLabel, signer.public_b64(), server().ca_file};
    c.running_version = "1.0.3";
    c.updates_dir = config.path / "updates";
    c.restart = [this]() -> Status {
      ++restarts;
      return {};
    };
    return c;
  }
  void expect_untouched() {
    EXPECT_EQ(read_file(install.path / "zelk-host"), kOld);
    EXPECT_FALSE(fs::exists(install.path / "zelk-host.old"));
    EXPECT_FALSE(fs::exists(install.path / ".zelk-host.new"));
    EXPECT_EQ(restarts, 0);
  }
};

TEST_F(Updater, NewerSignedReleaseIsInstalledAndRestartAsked) {
  ASSERT_GT(server().port, 0);
  publish("good", Release{});
  auto r = check_and_update(context("good"));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(*r);
  EXPECT_EQ(read_file(install.path / "zelk-host"), kNew);
  EXPECT_EQ(read_file(install.path / "zelk-host.old"), kOld);
  EXPECT_EQ(fs::status(install.path / "zelk-host").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(restarts, 1);
  EXPECT_TRUE(fs::is_empty(config.path / "updates"));
  EXPECT_TRUE(logs.has(cat(kInfo, "hizmet için yeni sürüm bulundu: 1.0.4")));
  EXPECT_TRUE(logs.has(cat(kInfo, "hizmet 1.0.4 sürümüne güncellendi; yeniden başlatılıyor")));
}

TEST_F(Updater, NothingNewerLeavesTheExecutable) {
  ASSERT_GT(server().port, 0);
  Release older;
  older.version = "1.0.3.9";
  publish("older", older);
  for (const char* kase : {"older", "missing"}) {  // an equal version; a feed without a manifest (404)
    SCOPED_TRACE(kase);
    auto r = check_and_update(context(kase));
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_FALSE(*r);
    expect_untouched();
  }
  EXPECT_TRUE(logs.has(cat(kDebug, "hizmet güncel")));
  EXPECT_FALSE(fs::exists(config.path / "updates"));

  auto c = context("good");
  c.installed_copy = false;
  auto r = check_and_update(c);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(logs.has(cat(kDebug, "hizmet Program Files kopyasından çalışmıyor; kendi güncellemesi atlandı")));
}

TEST_F(Updater, RefusedReleasesLeaveTheExecutable) {
  ASSERT_GT(server().port, 0);
  Release other_label;
  other_label.label = "another-label!";
  publish("label", other_label);

  publish("badsig", Release{});
  {
    auto text = read_file(server().folder("badsig") / "host-linux-x64.json");
    auto at = text.find(R"("signature":")") + 13;
    text[at] = text[at] == 'A' ? 'B' : 'A';
    write_file(server().folder("badsig") / "host-linux-x64.json", text);
  }
  Release wrong_sha;
  wrong_sha.sha256 = hex_sha256("something else");
  publish("sha", wrong_sha);

  Release upper;  // the signed message carries the lower-case digest; the file compare ignores case
  publish("truncated", upper);
  write_file(server().folder("truncated") / "zelk-host-1.0.4.length", std::to_string(kNew.size() + 100));

  publish("redirect", Release{});
  write_file(server().folder("redirect") / "zelk-host-1.0.4.location",
             cat("http://127.0.0.1:", server().port, "/redirect/remote-update/zelk-host-1.0.4"));

  Release outside;
  outside.url_tail = "../elsewhere/zelk-host";
  publish("outside", outside);

  write_file(server().folder("dupkeys") / "host-linux-x64.json",
             R"({"version":"1.0.4","version":"1.0.5","url":"x","sha256":"y","signature":"z"})");
  write_file(server().folder("big") / "host-linux-x64.json",
             manifest_json(Release{}, "big") + std::string(10 * 1024 * 1024, ' '));
  write_file(server().folder("notstring") / "host-linux-x64.json",
             R"({"version":104,"url":"x","sha256":"y","signature":"z"})");

  const struct {
    const char* kase;
    std::string error;
    bool part_left = false;  // a cut download keeps its ".part" for the next check to truncate
  } cases[] = {
      {"label", "güncelleme imzası geçersiz"},
      {"badsig", "güncelleme imzası geçersiz"},
      {"sha", "SHA-256 uyuşmuyor"},
      {"truncated", "", true},
      {"redirect", "", true},
      {"outside", "güncelleme adresi beklenen klasörde değil: " + server().base("outside") + outside.url_tail},
      {"dupkeys", ""},
      {"big", ""},
      {"notstring", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kase);
    fs::remove_all(config.path / "updates");
    auto r = check_and_update(context(c.kase));
    ASSERT_FALSE(r);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message(), c.error) << r.error().chain();
    }
    expect_untouched();
    EXPECT_FALSE(fs::exists(config.path / "updates" / "zelk-host-1_0_4"));
    EXPECT_EQ(fs::exists(config.path / "updates" / "zelk-host-1_0_4.part"), c.part_left);
  }
}

// A restart request that fails after the swap must not cost another download at each later check: the
// next check sees the installed file is not the one running (or already is the release) and asks again.
TEST_F(Updater, FailedRestartIsAskedAgainWithoutDownloading) {
  ASSERT_GT(server().port, 0);
  publish("again", Release{});
  auto c = context("again");
  struct stat st {};
  ASSERT_EQ(::stat(c.executable.c_str(), &st), 0);
  c.running_image = FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  c.restart = [this]() -> Status {
    ++restarts;
    return Error("Access denied");
  };
  auto r = check_and_update(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "yeniden başlatma süreci açılamadı");
  EXPECT_EQ(read_file(install.path / "zelk-host"), kNew);
  EXPECT_EQ(restarts, 1);

  // From here on a download would fail: the feed no longer has the executable.
  fs::remove(server().folder("again") / "zelk-host-1.0.4");
  r = check_and_update(c);  // still refused: asked again, nothing fetched
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "yeniden başlatma süreci açılamadı");
  EXPECT_EQ(restarts, 2);
  c.restart = [this]() -> Status {
    ++restarts;
    return {};
  };
  r = check_and_update(c);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(*r);
  EXPECT_EQ(restarts, 3);
  EXPECT_EQ(read_file(install.path / "zelk-host"), kNew);
  EXPECT_EQ(read_file(install.path / "zelk-host.old"), kOld);
  EXPECT_TRUE(logs.has(cat(kInfo, "kurulu dosya çalışan dosyadan farklı; yeniden başlatma yeniden isteniyor")));

  // The running program is the installed file, yet that file already is the signed release (the version
  // text it runs with lags behind): restart, no download.
  c.running_image.reset();
  r = check_and_update(c);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(*r);
  EXPECT_EQ(restarts, 4);
  EXPECT_TRUE(logs.has(cat(kInfo, "hizmet 1.0.4 sürümü zaten kurulu; yeniden başlatılıyor")));
  EXPECT_FALSE(fs::exists(config.path / "updates" / "zelk-host-1_0_4.part"));
}

TEST_F(Updater, KeyAndSignatureLengths) {
  ASSERT_GT(server().port, 0);
  publish("keys", Release{});
  Release short_sig;
  publish("shortsig", short_sig);
  {
    auto path = server().folder("shortsig") / "host-linux-x64.json";
    auto text = read_file(path);
    auto at = text.find(R"("signature":")") + 13;
    auto end = text.find('"', at);
    auto sig = *base64::decode(text.substr(at, end - at));
    sig.pop_back();
    write_file(path, text.substr(0, at) + base64::encode(sig) + text.substr(end));
  }
  auto c = context("shortsig");
  auto r = check_and_update(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "imza 64 bayt değil");

  c = context("keys");
  auto key = *base64::decode(c.feed.public_key);
  key.pop_back();
  c.feed.public_key = base64::encode(key);
  r = check_and_update(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "açık anahtar 32 bayt değil");
  expect_untouched();

  c = context("keys");
  c.feed.public_key = " \n" + c.feed.public_key + "\n";  // white space around the key is ignored
  r = check_and_update(c);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(*r);
}

TEST(UpdaterRestart, AsksSystemdWithoutWaiting) {
  TempDir state;
  ::setenv("ZELK_TEST_SYSTEMCTL", FAKE_SYSTEMCTL, 1);
  ::setenv("ZELK_FAKE_SYSTEMCTL_STATE", state.path.c_str(), 1);
  auto m = platform::make_system_service_manager();
  EXPECT_TRUE(m->restart("ZelkRemote"));
  EXPECT_EQ(read_file(state.path / "calls"), "restart --no-block ZelkRemote.service\n");
  write_file(state.path / "fail-restart", "Access denied");
  auto failed = m->restart("ZelkRemote");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Access denied");
  ::unsetenv("ZELK_TEST_SYSTEMCTL");
  ::unsetenv("ZELK_FAKE_SYSTEMCTL_STATE");
}

TEST(UpdaterParts, VersionsAndManifests) {
  const struct {
    const char* text;
    std::optional<std::array<std::uint32_t, 3>> want;
  } versions[] = {{"v1.2.3-beta", std::array<std::uint32_t, 3>{1, 2, 3}},
                  {"2", std::array<std::uint32_t, 3>{2, 0, 0}},
                  {"1.2.3.4", std::array<std::uint32_t, 3>{1, 2, 3}},
                  {" 1.0.4+build7 ", std::array<std::uint32_t, 3>{1, 0, 4}},
                  {"4294967295.0.0", std::array<std::uint32_t, 3>{4294967295u, 0, 0}},
                  {"4294967296", std::nullopt},
                  {"1.", std::nullopt},
                  {"1..3", std::nullopt},
                  {"latest", std::nullopt},
                  {"", std::nullopt}};
  for (const auto& v : versions) EXPECT_EQ(parse_version(v.text), v.want) << v.text;

  auto array = Manifest::deserialize(R"(["1.0.4","u","S","sig"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->sha256, "S");
  EXPECT_EQ(update_message("L", *array), "L\nlinux-x64\n1.0.4\ns");
  for (const char* bad : {R"(["1","u","s"])", R"({"version":"1","url":"u","sha256":"s"})",
                          R"({"version":"1","url":"u","sha256":"s","signature":null})",
                          R"({"version":"1","url":"u","sha256":"s","signature":"x"} x)", "[1,2,3,4]", "\"x\""})
    EXPECT_FALSE(Manifest::deserialize(bad)) << bad;
}

// Counts checks; the first may be held until released, to send requests while it runs.
struct Checks {
  std::mutex m;
  std::condition_variable cv;
  int count = 0;
  bool hold_first = false;
  bool released = false;
  Result<bool> run() {
    std::unique_lock l(m);
    ++count;
    cv.notify_all();
    if (count == 1 && hold_first) cv.wait(l, [&] { return released; });
    return false;
  }
  bool wait_for(int n, std::chrono::milliseconds limit) {
    std::unique_lock l(m);
    return cv.wait_for(l, limit, [&] { return count >= n; });
  }
};

TEST(UpdaterThread, LocalApiRequestChecksAtOnceAndStopEndsTheWait) {
  TempDir dir;
  LogLines logs;
  Checks checks;
  checks.hold_first = true;
  std::atomic<bool> stop{false};
  ThreadConfig config;
  config.event_fifo = dir.path / "run" / "ZelkRemoteUpdateNow";
  config.first_wait = 1h;
  config.later_wait = 1h;
  config.check = [&] { return checks.run(); };
  std::thread t([&] { run_update_thread(stop, config); });

  // The thread makes the event first; until then the local API finds nobody to tell.
  zelk::testing::wait_until([&] { return api::signal_update_event(config.event_fifo); }, kLimit);
  ASSERT_TRUE(checks.wait_for(1, kLimit));
  EXPECT_TRUE(logs.has(cat(kInfo, "uygulama güncelleme denetimi istedi")));

  // Two requests during the check give one more check after it.
  EXPECT_TRUE(api::signal_update_event(config.event_fifo));
  EXPECT_TRUE(api::signal_update_event(config.event_fifo));
  {
    std::lock_guard l(checks.m);
    checks.released = true;
  }
  checks.cv.notify_all();
  ASSERT_TRUE(checks.wait_for(2, kLimit));
  EXPECT_FALSE(checks.wait_for(3, 1500ms));

  const auto asked = std::chrono::steady_clock::now();
  stop = true;
  t.join();
  // The waits are an hour long: ending within seconds means the stop ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  EXPECT_FALSE(fs::exists(config.event_fifo));
  EXPECT_FALSE(api::signal_update_event(config.event_fifo));
}

// The event lives in root's run folder; one another user made, can write to, or put a link at is
// refused as the Ctrl+Alt+Del FIFO's and the instance lock's are: no event is made there.
TEST(UpdaterThread, TheEventIsMadeOnlyInAFolderThatIsOursAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  struct Case {
    const char* name;
    std::function<void(const fs::path& run, const fs::path& elsewhere)> plant;
  } cases[] = {
      {"another user's folder", [](const fs::path& run, const fs::path&) {
         fs::create_directory(run);
         ASSERT_EQ(::chown(run.c_str(), 65534, 65534), 0);
       }},
      {"a folder others may write to", [](const fs::path& run, const fs::path&) {
         fs::create_directory(run);
         ASSERT_EQ(::chmod(run.c_str(), 0777), 0);
       }},
      {"a link to a folder of root's", [](const fs::path& run, const fs::path& elsewhere) {
         fs::create_symlink(elsewhere, run);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LogLines logs;
    const fs::path run = dir.path / "run", elsewhere = dir.path / "elsewhere";
    fs::create_directory(elsewhere);
    c.plant(run, elsewhere);
    std::atomic<bool> stop{false};
    ThreadConfig config;
    config.event_fifo = run / "ZelkRemoteUpdateNow";
    config.first_wait = 1h;
    config.check = [] { return Result<bool>(false); };
    std::thread t([&] { run_update_thread(stop, config); });
    auto refused = [&] {
      std::lock_guard l(logs.m);
      return std::any_of(logs.lines.begin(), logs.lines.end(),
                         [](const std::string& line) { return line.starts_with("2 güncelleme olayı açılamadı: "); });
    };
    zelk::testing::wait_until(refused, kLimit);
    stop = true;
    t.join();
    EXPECT_TRUE(refused());
    EXPECT_FALSE(fs::exists(fs::symlink_status(run / "ZelkRemoteUpdateNow")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere / "ZelkRemoteUpdateNow")));
  }
}

TEST(UpdaterThread, FirstCheckAfterTheFirstWaitThenAfterEachLaterWait) {
  TempDir dir;
  Checks checks;
  std::atomic<bool> stop{false};
  ThreadConfig config;
  config.first_wait = 200ms;
  config.later_wait = 300ms;
  config.check = [&] { return checks.run(); };
  const auto start = std::chrono::steady_clock::now();
  std::thread t([&] { run_update_thread(stop, config); });
  ASSERT_TRUE(checks.wait_for(2, kLimit));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  stop = true;
  t.join();
}

}  // namespace
}  // namespace zelk::updater
