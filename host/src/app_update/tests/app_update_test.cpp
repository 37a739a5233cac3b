#include "app_update/app_update.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <map>
#include <thread>

#include "app_update/tests/app_feed.hpp"
#include "zelk/testing/wait.hpp"

namespace zelk::app_update {
namespace {
namespace fs = std::filesystem;
using namespace app_feed;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kLimit = 60s;

const FeedServer& server() { return zelk::testing::for_all_tests<FeedServer>(); }
const Signer& signer() {
  static Signer* s = new Signer;
  return *s;
}

struct Ran {
  int code = -1;
  std::vector<std::string> lines;
  std::string out;
};

// Runs the real zelk-host with `args`, the test CA and key, and `env` on top.
Ran run_host(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  int out[2];
  if (pipe(out) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    setenv("ZELK_TEST_UPDATE_KEY", signer().public_b64().c_str(), 1);
    setenv("ZELK_TEST_UPDATE_CA_FILE", server().ca_file.c_str(), 1);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(ZELK_HOST_EXE)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(ZELK_HOST_EXE, argv.data());
    _exit(127);
  }
  close(out[1]);
  Ran r;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) r.lines.push_back(line);
  return r;
}

std::string only_line(const Ran& r) { return r.lines.size() == 1 ? r.lines[0] : "<" + r.out + ">"; }
using Result2 = std::pair<int, std::string>;
Result2 result(const Ran& r) { return {r.code, only_line(r)}; }

class AppUpdate : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path root = dir.path / "app";
  fs::path exe;
  std::string package_120;

  void SetUp() override {
    ASSERT_GT(server().port, 0);
    exe = make_installation(root, "1.0.0");
    package_120 = make_package(dir.path, "1.2.0", 3 * 1024 * 1024);
    ASSERT_FALSE(package_120.empty());
  }
  Entry release(const std::string& version = "1.2.0") {
    Entry e;
    e.version = version;
    e.file = cat("zelk-remote-", version, ".tar.gz");
    e.package = version == "1.2.0" ? package_120 : make_package(dir.path, version, 1000);
    return e;
  }
  Ran run(const std::string& kase, std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    env.emplace("ZELK_TEST_APP_UPDATE_EXE", exe.string());
    env.emplace("ZELK_UPDATE_FEED", server().feed(kase));
    env.emplace("APP_STARTED_MARK", (dir.path / "started").string());
    return run_host(args, env);
  }
  // Waits for the background updater to switch `current`; gives up only after a limit sized for a
  // machine with several busy processes per core.
  bool wait_switch(const std::string& to) {
    return zelk::testing::wait_until([&] { return current_link(root) == to; }, kLimit);
  }
};

TEST_F(AppUpdate, NotAnInstallationAnswersInstalledFalseForEveryCommand) {
  publish(server(), signer(), "noinst", {release()});
  write_file(dir.path / "loose" / "zelk-host", "");
  for (const char* command : {"--app-update-check", "--app-update-download", "--app-update-apply", "--app-update-x"}) {
    SCOPED_TRACE(command);
    Ran r = run("noinst", {command}, {{"ZELK_TEST_APP_UPDATE_EXE", (dir.path / "loose" / "zelk-host").string()}});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(only_line(r), R"({"installed":false})");
  }
  // A marker without the `current` link is no installation either.
  fs::remove(root / "current");
  Ran r = run("noinst", {"--app-update-apply"});
  EXPECT_EQ(result(r), Result2(0, R"({"installed":false})"));
}

TEST_F(AppUpdate, CheckLinesAndFailures) {
  publish(server(), signer(), "newer", {release("0.9.0"), release(), release("1.1.0")});
  publish(server(), signer(), "older", {release("0.9.0"), release("1.0.0")});
  publish(server(), signer(), "badsig", {release()});
  {
    // A signature made for another entry's text.
    auto list = json::parse_strict(read_file(server().folder("badsig") / "releases-linux-x64.json")).value();
    list["releases"][0]["notes"] = "değiştirildi";
    write_file(server().folder("badsig") / "releases-linux-x64.json", list.dump());
  }
  Entry host_label = release();
  host_label.label = "zelk-update-v1";
  publish(server(), signer(), "hostlabel", {host_label});
  write_file(server().folder("dupkeys") / "releases-linux-x64.json", R"({"releases":[],"releases":[]})");
  write_file(server().folder("badtype") / "releases-linux-x64.json",
             R"({"releases":[{"version":"1.2.0","notes":"","size":"12","file":"a","sha256":"00","signature":""}]})");
  write_file(server().folder("big") / "releases-linux-x64.json", std::string(10 * 1024 * 1024 + 1, ' '));
  write_file(server().folder("tohttp") / "releases-linux-x64.json.location",
             cat("http://127.0.0.1:", server().port, "/newer/remote-update/releases-linux-x64.json"));
  fs::create_directories(server().folder("empty"));

  const std::string newer = cat(R"({"available":"1.2.0","current":"1.0.0","installed":true,"notes":"# 1.2.0\n- daha hızlı","ready":null,"size":)",
                                package_120.size(), "}");
  const std::string none = R"({"available":null,"current":"1.0.0","installed":true,"ready":null})";
  const std::string badsig = R"({"error":"güncelleme imzası geçersiz: Ed25519 doğrulaması başarısız"})";
  struct Case {
    const char* kase;
    std::vector<std::string> args;
    int code;
    std::string line;  // "prefix*" matches the start
  };
  const Case cases[] = {
      {"newer", {"--app-update-check"}, 0, newer},
      {"newer", {"--app-update-download", "--app-update-check"}, 0, newer},  // the check wins
      {"older", {"--app-update-check"}, 0, none},
      {"empty", {"--app-update-check"}, 0, none},  // 404: the feed lists nothing yet
      {"badsig", {"--app-update-check"}, 1, badsig},
      {"hostlabel", {"--app-update-check"}, 1, badsig},
      {"dupkeys", {"--app-update-check"}, 1, R"({"error":"güncelleme listesi geçersiz: *)"},
      {"badtype", {"--app-update-check"}, 1, R"({"error":"güncelleme listesi geçersiz: sürüm kaydında 'size' sayı değil"})"},
      {"big", {"--app-update-check"}, 1, R"({"error":"güncelleme listesi 10 MiB'den büyük"})"},
      {"tohttp", {"--app-update-check"}, 1, R"({"error":"güncelleme listesi alınamadı: *)"},
      {"newer", {"--app-update-"}, 0, ""},
      {"newer", {"--app-update-checks"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(cat(c.kase, " ", c.args[0]));
    Ran r = run(c.kase, c.args);
    EXPECT_EQ(r.code, c.code);
    if (c.line.empty()) {
      EXPECT_EQ(r.out, "");
    } else if (c.line.ends_with('*')) {
      EXPECT_EQ(only_line(r).substr(0, c.line.size() - 1), c.line.substr(0, c.line.size() - 1)) << r.out;
    } else {
      EXPECT_EQ(only_line(r), c.line);
    }
  }

  // The feed must be trusted through the built-in roots (here: the injected test CA).
  Ran untrusted = run("newer", {"--app-update-check"}, {{"ZELK_TEST_UPDATE_CA_FILE", ""}});
  EXPECT_EQ(untrusted.code, 1);
  const std::string want = R"({"error":"güncelleme listesi alınamadı: )";
  EXPECT_EQ(only_line(untrusted).substr(0, want.size()), want);
}

TEST_F(AppUpdate, DownloadShowsProgressThenReadyAndRefusesBadPackages) {
  Entry wrong = release();
  wrong.signed_sha256 = hex_sha256("other bytes");
  publish(server(), signer(), "wrongsha", {wrong});
  publish(server(), signer(), "cut", {release()});
  write_file(server().folder("cut") / cat(release().file, ".length"), std::to_string(package_120.size() + 10));
  write_file(server().folder("cut") / release().file, package_120.substr(0, package_120.size() / 2));
  publish(server(), signer(), "good", {release()});
  publish(server(), signer(), "older", {release("0.9.0")});

  for (const char* kase : {"wrongsha", "cut"}) {
    SCOPED_TRACE(kase);
    Ran r = run(kase, {"--app-update-download"});
    EXPECT_EQ(r.code, 1);
    ASSERT_FALSE(r.lines.empty());
    const std::string want = std::string(kase) == "wrongsha" ? R"({"error":"paket SHA-256 uyuşmuyor"})"
                                                              : R"({"error":"paket indirilemedi: )";
    EXPECT_EQ(r.lines.back().substr(0, want.size()), want);
    EXPECT_FALSE(fs::exists(root / "packages" / release().file));
    EXPECT_FALSE(fs::exists(root / "packages" / cat(release().file, ".part")));
  }

  Ran nothing = run("older", {"--app-update-download"});
  EXPECT_EQ(result(nothing), Result2(0, R"({"available":null})"));

  Ran r = run("good", {"--app-update-download"});
  EXPECT_EQ(r.code, 0);
  ASSERT_GE(r.lines.size(), 4u) << r.out;
  EXPECT_EQ(r.lines.front(), R"({"progress":0})");
  EXPECT_EQ(r.lines[r.lines.size() - 2], R"({"progress":100})");
  EXPECT_EQ(r.lines.back(), R"({"ready":"1.2.0"})");
  int last = -1;
  for (std::size_t i = 0; i + 1 < r.lines.size(); ++i) {
    auto j = json::parse_strict(r.lines[i]).value();
    ASSERT_EQ(j.size(), 1u) << r.lines[i];
    const int v = j.at("progress").get<int>();
    EXPECT_GT(v, last) << "each value once, rising";
    last = v;
  }
  EXPECT_EQ(read_file(root / "packages" / release().file), package_120);

  // A later check reports the download as ready, and the installation is still the old one.
  Ran after = run("good", {"--app-update-check"});
  EXPECT_EQ(only_line(after), cat(R"({"available":"1.2.0","current":"1.0.0","installed":true,"notes":"# 1.2.0\n- daha hızlı","ready":"1.2.0","size":)",
                                   package_120.size(), "}"));
  EXPECT_EQ(current_link(root), "versions/1.0.0");
}

TEST_F(AppUpdate, ApplyWaitsForTheProcessThenSwitchesCurrent) {
  publish(server(), signer(), "apply", {release()});
  Ran none = run("apply", {"--app-update-apply"});
  EXPECT_EQ(result(none), Result2(1, R"({"error":"indirilmiş güncelleme yok"})"));

  ASSERT_EQ(run("apply", {"--app-update-download"}).code, 0);
  pid_t app = fork();
  if (app == 0) {
    pause();
    _exit(0);
  }
  Ran r = run("apply", {"--app-update-apply", "--wait-pid", cat("+", app), "--no-restart"});
  EXPECT_EQ(result(r), Result2(0, R"({"ok":true,"version":"1.2.0"})"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(current_link(root), "versions/1.0.0") << "the updater waits for the app to end";
  kill(app, SIGKILL);
  waitpid(app, nullptr, 0);
  ASSERT_TRUE(wait_switch("versions/1.2.0")) << read_file(root / "packages" / "updater.log");
  EXPECT_EQ(read_file(root / "current" / "zelk-host"), "#!/bin/sh\necho host 1.2.0\n");
  // The updater removes the spent package only after the switch.
  EXPECT_TRUE(zelk::testing::wait_until([&] { return !fs::exists(root / "packages" / release().file); }, kLimit));
  EXPECT_TRUE(fs::exists(root / "versions" / "1.0.0"));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(dir.path / "started")) << "--no-restart";

  // Now installed: nothing newer, nothing ready.
  exe = root / "versions" / "1.2.0" / "zelk-host";
  Ran check = run("apply", {"--app-update-check"});
  EXPECT_EQ(only_line(check), R"({"available":null,"current":"1.2.0","installed":true,"ready":null})");
}

TEST_F(AppUpdate, ApplyWithoutAUsablePidWaitsForItselfAndRestartsTheApp) {
  publish(server(), signer(), "restart", {release()});
  ASSERT_EQ(run("restart", {"--app-update-download"}).code, 0);
  Ran r = run("restart", {"--app-update-apply", "--wait-pid", "4294967296"});
  EXPECT_EQ(result(r), Result2(0, R"({"ok":true,"version":"1.2.0"})"));
  ASSERT_TRUE(wait_switch("versions/1.2.0")) << read_file(root / "packages" / "updater.log");
  zelk::testing::wait_until([&] { return read_file(dir.path / "started") == "started\n"; }, kLimit);
  EXPECT_EQ(read_file(dir.path / "started"), "started\n");
}

TEST_F(AppUpdate, TamperedPackageIsNeverUnpacked) {
  publish(server(), signer(), "tamper", {release()});
  ASSERT_EQ(run("tamper", {"--app-update-download"}).code, 0);
  std::string bytes = read_file(root / "packages" / release().file);
  bytes[bytes.size() / 2] ^= 0x55;
  write_file(root / "packages" / release().file, bytes);
  Ran r = run("tamper", {"--app-update-apply", "--no-restart"});
  EXPECT_EQ(only_line(r), R"({"ok":true,"version":"1.2.0"})");
  std::string log;
  zelk::testing::wait_until([&] { return !(log = read_file(root / "packages" / "updater.log")).empty(); }, kLimit);
  EXPECT_EQ(log, "güncelleme uygulanamadı: paket SHA-256 uyuşmuyor\n");
  EXPECT_EQ(current_link(root), "versions/1.0.0");
  EXPECT_FALSE(fs::exists(root / "versions" / "1.2.0"));
}

TEST_F(AppUpdate, UpdaterRefusesAPackageThatIsNotNewer) {
  publish(server(), signer(), "same", {release()});
  ASSERT_EQ(run("same", {"--app-update-download"}).code, 0);
  // Meanwhile 1.2.0 got installed another way: the updater leaves the installation alone.
  fs::create_directories(root / "versions" / "1.2.0");
  fs::remove(root / "current");
  fs::create_directory_symlink("versions/1.2.0", root / "current");
  const fs::path package = root / "packages" / release().file;
  Ran r = run("same", {"--zelk-app-updater", "--package", package.string(), "--root", root.string(), "--no-restart"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(current_link(root), "versions/1.2.0");
  EXPECT_TRUE(fs::exists(package));
  EXPECT_TRUE(fs::is_empty(root / "versions" / "1.2.0"));
}

TEST(AppUpdateArgs, WaitPidAndFeed) {
  using V = std::vector<std::string>;
  EXPECT_EQ(wait_pid(V{"--wait-pid", "+42"}), 42u);
  EXPECT_EQ(wait_pid(V{"--wait-pid", "4294967295"}), 4294967295u);
  EXPECT_EQ(wait_pid(V{"--wait-pid", "7", "--wait-pid", "8"}), 7u);
  for (const V& v : {V{"--wait-pid", "4294967296"}, V{"--wait-pid", "-1"}, V{"--wait-pid", "abc"}, V{"--wait-pid"},
                     V{"--wait-pid", "+"}, V{"--wait-pid", ""}, V{}})
    EXPECT_EQ(wait_pid(v), std::nullopt);

  struct Case {
    const char* value;  // nullptr: unset
    std::string feed;
  };
  const Case cases[] = {
      {nullptr, kBuiltInFeed},
      {"", kBuiltInFeed},
      {"http://127.0.0.1/feed", kBuiltInFeed},
      {"file:///tmp/feed", kBuiltInFeed},
      {"https://", kBuiltInFeed},
      {"https://x.example/f\xff", kBuiltInFeed},
      {"https://x.example/feed ", "https://x.example/feed "},  // used unchanged
  };
  for (const Case& c : cases) {
    if (c.value) ::setenv("ZELK_UPDATE_FEED", c.value, 1);
    else ::unsetenv("ZELK_UPDATE_FEED");
    EXPECT_EQ(feed_address(), c.feed) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("ZELK_UPDATE_FEED");
}

}  // namespace
}  // namespace zelk::app_update
