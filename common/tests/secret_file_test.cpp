#include "zelk/secret_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "zelk/crypto.hpp"

namespace zelk::files {
namespace {

namespace fs = std::filesystem;

struct Folder {
  fs::path path = fs::temp_directory_path() / ("zelk-secret-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(crypto::random_u32()));
  int fd = -1;
  Folder() {
    fs::create_directories(path);
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~Folder() {
    ::close(fd);
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string read(const char* name) const {
    std::ifstream in(path / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(path), {})); }
};

TEST(SecretFile, WritesPrivatelyAndReplacesWhole) {
  Folder f;
  const mode_t old_mask = ::umask(077);
  ASSERT_TRUE(write_secret_file_at(f.fd, "panel.json", "one"));
  ASSERT_TRUE(write_secret_file_at(f.fd, "panel.json", "two"));
  SecretFileOptions shared;
  shared.mode = 0644;  // the umask does not take bits away from what the file must allow
  ASSERT_TRUE(write_secret_file_at(f.fd, "rule", "r", shared));
  ::umask(old_mask);
  EXPECT_EQ(f.read("panel.json"), "two");
  struct stat st{};
  ASSERT_EQ(::stat((f.path / "panel.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((f.path / "rule").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(f.entries(), 2u);  // no temporary file left
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_FALSE(write_secret_file_at(f.fd, bad, "x")) << bad;
}

TEST(SecretFile, FixedTemporaryNameNeverWritesThroughALink) {
  Folder f;
  { std::ofstream(f.path / "victim") << "keep"; }
  fs::create_symlink(f.path / "victim", f.path / "config.json.tmp");
  SecretFileOptions options;
  options.temp_name = "config.json.tmp";
  ASSERT_TRUE(write_secret_file_at(f.fd, "config.json", "new", options));
  EXPECT_EQ(f.read("victim"), "keep");
  EXPECT_EQ(f.read("config.json"), "new");
  EXPECT_FALSE(fs::exists(f.path / "config.json.tmp"));
}

// A rename over a folder that is not empty fails: the temporary file goes, or stays when it is kept.
TEST(SecretFile, FailedRenameRemovesOrKeepsTheTemporaryFile) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    Folder f;
    fs::create_directories(f.path / "target" / "inside");
    SecretFileOptions options;
    options.temp_name = "target.tmp";
    options.keep_temp_after_failed_rename = keep;
    EXPECT_FALSE(write_secret_file_at(f.fd, "target", "text", options));
    EXPECT_EQ(fs::exists(f.path / "target.tmp"), keep);
    if (keep) {
      EXPECT_EQ(f.read("target.tmp"), "text");
    }
    EXPECT_FALSE(write_secret_file_at(f.fd, "target", "text"));
    EXPECT_EQ(f.entries(), keep ? 2u : 1u);
  }
}

}  // namespace
}  // namespace zelk::files
