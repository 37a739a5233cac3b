#include "paths/user_files.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

namespace zelk::paths {
namespace {

namespace fs = std::filesystem;

struct UserFilesTest : ::testing::Test {
  fs::path root;
  void SetUp() override {
    char tmpl[] = "/tmp/zelk-userfiles-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
  }
  void TearDown() override { fs::remove_all(root); }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(UserFilesTest, MadeFoldersAndFilesBelongToTheFolderTheyAreMadeIn) {
  fs::create_directory(root / "home");
  ASSERT_EQ(::chown((root / "home").c_str(), 65534, 65534), 0) << "the tests run as root";
  auto f = open_folder(root / "home/.local/share/ZelkRemote", true);
  ASSERT_TRUE(f) << f.error().chain();
  ASSERT_TRUE(write_file_at(*f, "panel.json", "{}"));
  for (auto p : {root / "home/.local", root / "home/.local/share/ZelkRemote", root / "home/.local/share/ZelkRemote/panel.json"}) {
    struct stat st{};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << p;
  }
  struct stat st{};
  ::stat((root / "home/.local/share/ZelkRemote/panel.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read(root / "home/.local/share/ZelkRemote/panel.json"), "{}");
  EXPECT_EQ(fs::directory_iterator(root / "home/.local/share/ZelkRemote")->path().filename(), "panel.json");
}

TEST_F(UserFilesTest, LinksPlantedByAUserAreNeverFollowed) {
  fs::create_directories(root / "home/elsewhere");
  fs::create_directories(root / "target");
  ASSERT_EQ(::chown((root / "home").c_str(), 65534, 65534), 0);
  fs::create_directory_symlink(root / "target", root / "home/linked");
  EXPECT_FALSE(open_folder(root / "home/linked/ZelkRemote", true));
  EXPECT_FALSE(fs::exists(root / "target/ZelkRemote"));

  // A planted file link: the write replaces the link, never writes through it.
  auto f = open_folder(root / "home/elsewhere", false);
  ASSERT_TRUE(f);
  { std::ofstream(root / "target/secret") << "keep"; }
  fs::create_symlink(root / "target/secret", root / "home/elsewhere/panel.json");
  ASSERT_TRUE(write_file_at(*f, "panel.json", "new"));
  EXPECT_EQ(read(root / "target/secret"), "keep");
  EXPECT_FALSE(fs::is_symlink(root / "home/elsewhere/panel.json"));

  // Reading: only regular files of the expected owner.
  fs::create_symlink(root / "target/secret", root / "home/elsewhere/config.json");
  EXPECT_FALSE(read_owned_file_at(*f, "config.json", 65534, 4096));
  EXPECT_FALSE(read_owned_file_at(*f, "config.json", 0, 4096));
  auto ok = read_owned_file_at(*f, "panel.json", 0, 4096);  // root-owned (made by this test as root)
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "new");
}

// Whose file counts: the expected owner's and nobody else's. A root-owned file in the user's own
// folder (renamed there, or named by a value the user sets) is root's secret, not the user's.
TEST_F(UserFilesTest, OnlyTheExpectedOwnersFileIsRead) {
  fs::create_directories(root / "home");
  ASSERT_EQ(::chown((root / "home").c_str(), 65534, 65534), 0);
  auto f = open_folder(root / "home", false);
  ASSERT_TRUE(f);
  for (auto [name, uid] : {std::pair{"nobody", 65534}, {"other", 1234}, {"root", 0}}) {
    std::ofstream(root / "home" / name) << name;
    ASSERT_EQ(::chown((root / "home" / name).c_str(), uid, uid), 0);
  }
  struct Case {
    const char* name;
    uid_t owner;
    bool ok;
  } cases[] = {
      {"nobody", 65534, true}, {"nobody", 1234, false}, {"nobody", 0, false}, {"other", 65534, false},
      {"other", 1234, true},   {"root", 65534, false},  {"root", 1234, false}, {"root", 0, true},
  };
  for (const auto& c : cases) {
    auto text = read_owned_file_at(*f, c.name, c.owner, 4096);
    EXPECT_EQ(static_cast<bool>(text), c.ok) << c.name << " read for " << c.owner;
    if (text) {
      EXPECT_EQ(*text, c.name);
    }
  }
}

// What a user can plant where root reads one of their files: each is refused at once, without
// waiting on it and without reading more than the cap.
TEST_F(UserFilesTest, TheSafeOpenTakesOnlyTheUsersOwnSmallRegularFile) {
  fs::create_directories(root / "home/d");
  fs::create_directories(root / "victim");
  { std::ofstream(root / "victim/secret") << "root only"; }
  { std::ofstream(root / "home/d/mine") << "mine"; }
  { std::ofstream(root / "home/d/big") << std::string(5000, 'x'); }
  ASSERT_EQ(::mkfifo((root / "home/d/fifo").c_str(), 0600), 0);
  fs::create_symlink(root / "victim/secret", root / "home/d/link");
  fs::create_symlink("/dev/zero", root / "home/d/zero");
  fs::create_hard_link(root / "victim/secret", root / "home/d/hard");
  fs::create_directory_symlink(root / "victim", root / "home/d/linked");
  // A device as XAUTHORITY could name one (here the user's own node of /dev/zero's kind): opening some
  // devices acts by itself, so it must be refused without being opened, which inotify would see.
  ASSERT_EQ(::mknod((root / "home/d/device").c_str(), S_IFCHR | 0600, ::makedev(1, 5)), 0);
  for (auto p : {root / "home", root / "home/d", root / "home/d/mine", root / "home/d/big", root / "home/d/fifo",
                 root / "home/d/device"})
    ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0) << "the tests run as root";
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (root / "home/d/device").c_str(), IN_OPEN), 0);
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {
      {"home/d/mine", true},   {"home/d/big", false},  {"home/d/fifo", false},          {"home/d/link", false},
      {"home/d/zero", false},  {"home/d/hard", false}, {"home/d/linked/secret", false}, {"home/d/missing", false},
      {"home/d/device", false},
  };
  for (const auto& c : cases) {
    auto text = read_owned_file(root / c.path, 65534, 4096);
    EXPECT_EQ(static_cast<bool>(text), c.ok) << c.path;
    if (text) {
      EXPECT_EQ(*text, "mine");
    }
  }
  alignas(inotify_event) char events[4096];
  EXPECT_LT(::read(watch, events, sizeof events), 0) << "the device was opened";
  ::close(watch);
  EXPECT_TRUE(read_owned_file(root / "home/d/big", 65534, 5000));
  EXPECT_FALSE(read_owned_file(root / "home/d/mine", 1234, 4096)) << "another user's file";
  EXPECT_FALSE(read_owned_file(root / "victim/secret", 1234, 4096)) << "root's file";
}

// A link is followed only while the whole way to it is the system's: below a folder the user controls,
// even a link inside a root-owned, read-only folder (one the user moved in, say) leads nowhere.
TEST_F(UserFilesTest, NoLinkIsFollowedBelowAUsersFolder) {
  for (auto d : {"sys/real", "sys/real/inner", "home/rootdir", "target"}) fs::create_directories(root / d);
  fs::create_directory_symlink(root / "sys/real", root / "sys/link");
  fs::create_directory_symlink(root / "target", root / "home/rootdir/link");
  ASSERT_EQ(::chown((root / "home").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod((root / "home/rootdir").c_str(), 0755), 0);  // root's, nobody else may write
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {
      {"sys/link/inner", true},                        // the system's own link
      {"home/rootdir", true},                          // a real folder
      {"home/rootdir/link", false},                    // a link in a root folder below the home
      {"home/rootdir/link/ZelkRemote", false},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(open_folder(root / c.path, true)), c.ok) << c.path;
  EXPECT_FALSE(fs::exists(root / "target/ZelkRemote"));
}

TEST_F(UserFilesTest, DownloadsFolderFromUserDirs) {
  const fs::path dirs = root / "user-dirs.dirs";
  const std::string home = "/home/a";
  // Each reader takes the file only as its own: this process's, or the user's it reads for.
  auto both = [&](std::optional<uid_t> user) {
    if (fs::exists(dirs)) {
      EXPECT_EQ(::chown(dirs.c_str(), user.value_or(::geteuid()), 0), 0);
    }
    return downloads_dir(dirs, home, user).string();
  };
  EXPECT_EQ(both(std::nullopt), "/home/a/Downloads");
  EXPECT_EQ(both(1000), "/home/a/Downloads");
  struct Case {
    const char* value;
    const char* own;   // read by the user's own host
    const char* root;  // read by root for that user
  } cases[] = {
      {"$HOME/İndirilenler", "/home/a/İndirilenler", "/home/a/İndirilenler"},
      {"/home/a/x/../y", "/home/a/x/../y", "/home/a/Downloads"},
      {"$HOME/../b", "/home/a/../b", "/home/a/Downloads"},
      {"/home/a/İnen/", "/home/a/İnen/", "/home/a/İnen"},
      {"$HOME", "/home/a", "/home/a"},
      {"/etc", "/etc", "/home/a/Downloads"},
      {"/home/ab", "/home/ab", "/home/a/Downloads"},
      {"relative", "/home/a/Downloads", "/home/a/Downloads"},
  };
  for (const auto& c : cases) {
    { std::ofstream(dirs) << "# x\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"" << c.value << "\"\n"; }
    EXPECT_EQ(both(std::nullopt), c.own) << c.value;
    EXPECT_EQ(both(1000), c.root) << c.value;
  }
  // Not the user's file: the default.
  ASSERT_EQ(::chown(dirs.c_str(), 1234, 1234), 0);
  EXPECT_EQ(downloads_dir(dirs, home, 1000), "/home/a/Downloads");
  fs::remove(dirs);
  ASSERT_EQ(::mkfifo(dirs.c_str(), 0600), 0);
  EXPECT_EQ(both(1000), "/home/a/Downloads");  // and returns at once
}

}  // namespace
}  // namespace zelk::paths
