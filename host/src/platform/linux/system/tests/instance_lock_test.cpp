#include "platform/instance_lock.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace zelk::platform {
namespace {

namespace fs = std::filesystem;

struct InstanceLockTest : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("zelk-lock-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir / "own");
    ::chmod((dir / "own").c_str(), 0700);
  }
  void TearDown() override { fs::remove_all(dir); }
};

// flock conflicts between two opens even within one process, so a second take stands for a second host.
TEST_F(InstanceLockTest, SecondTakeFindsItHeld) {
  const std::string own = (dir / "own").string();
  EXPECT_EQ(acquire_instance_lock_in(own, "ZelkRemoteHost", ::getuid()), InstanceLock::Acquired);
  EXPECT_EQ(acquire_instance_lock_in(own, "ZelkRemoteHost", ::getuid()), InstanceLock::HeldByAnother);
  EXPECT_EQ(acquire_instance_lock_in(own, "ZelkRemoteHostService", ::getuid()), InstanceLock::Acquired);
  struct stat st{};
  ASSERT_EQ(::stat((dir / "own" / "ZelkRemoteHost.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A folder someone else can write to, one of another owner, a link to a good folder, and a link in
// place of the lock file are all refused: another user must not be able to hold the lock first.
TEST_F(InstanceLockTest, FoldersOthersControlAreRefused) {
  fs::create_directories(dir / "open");
  ::chmod((dir / "open").c_str(), 01777);
  fs::create_directory_symlink(dir / "own", dir / "link");
  fs::create_directories(dir / "target");
  fs::create_symlink(dir / "target" / "x", dir / "own" / "Planted.lock");
  const struct { fs::path folder; const char* name; uid_t owner; } cases[] = {
      {dir / "open", "ZelkRemoteHost", ::getuid()},
      {dir / "own", "ZelkRemoteHost", ::getuid() + 1},
      {dir / "link", "ZelkRemoteHost", ::getuid()},
      {dir / "missing", "ZelkRemoteHost", ::getuid()},
      {dir / "own", "Planted", ::getuid()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(acquire_instance_lock_in(c.folder.string(), c.name, c.owner), InstanceLock::Unavailable)
        << c.folder << " " << c.name;
  EXPECT_FALSE(fs::exists(dir / "target" / "x"));
}

TEST_F(InstanceLockTest, Folders) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved_value = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", (dir / "own").c_str(), 1);
  EXPECT_EQ(instance_lock_folder(false), (dir / "own").string());
  ::unsetenv("XDG_RUNTIME_DIR");
  const std::string expected = "/tmp/zelkremote-" + std::to_string(::getuid());
  const bool existed = fs::exists(expected);
  const std::string fallback = instance_lock_folder(false);
  EXPECT_EQ(fallback, expected);
  struct stat st{};
  EXPECT_EQ(::lstat(expected.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::getuid());
  // Made only to be looked at: the real /tmp is left as it was found.
  if (!existed) fs::remove(expected);
  if (saved) ::setenv("XDG_RUNTIME_DIR", saved_value.c_str(), 1);
  // The machine-wide folder is fixed; it is made only by a process that may (root), so not asked here.
}

}  // namespace
}  // namespace zelk::platform
