#include "paths/user_files.hpp"

#include <sys/stat.h>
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

  // Reading: only regular files of the expected owner or root.
  fs::create_symlink(root / "target/secret", root / "home/elsewhere/config.json");
  EXPECT_FALSE(read_owned_file_at(*f, "config.json", 65534));
  { std::ofstream(root / "home/elsewhere/other.json") << "x"; }
  ASSERT_EQ(::chown((root / "home/elsewhere/other.json").c_str(), 1234, 1234), 0);
  EXPECT_FALSE(read_owned_file_at(*f, "other.json", 65534));
  EXPECT_TRUE(read_owned_file_at(*f, "other.json", 1234));
  auto ok = read_owned_file_at(*f, "panel.json", 65534);  // root-owned (made by this test as root)
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "new");
}

TEST_F(UserFilesTest, DownloadsFolderFromUserDirs) {
  const fs::path dirs = root / "user-dirs.dirs";
  EXPECT_EQ(downloads_dir(dirs, "/home/a"), "/home/a/Downloads");
  { std::ofstream(dirs) << "# x\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/İndirilenler\"\n"; }
  EXPECT_EQ(downloads_dir(dirs, "/home/a"), "/home/a/İndirilenler");
  { std::ofstream(dirs) << "XDG_DOWNLOAD_DIR=\"relative\"\n"; }
  EXPECT_EQ(downloads_dir(dirs, "/home/a"), "/home/a/Downloads");
}

}  // namespace
}  // namespace zelk::paths
