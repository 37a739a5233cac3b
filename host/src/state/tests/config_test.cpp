#include "state/config.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "zelk/base64.hpp"

namespace zelk::state {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("zelk-cfg-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  ~TempDir() { fs::remove_all(path); }
  static inline int counter = 0;
};

TEST(Config, DefaultsAndEmptyObject) {
  auto c = Config::deserialize("{}");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->device_secret.size(), 44u);
  EXPECT_EQ(c->salt.size(), 24u);
  EXPECT_EQ(c->salt.substr(22), "==");
  EXPECT_EQ(base64::decode(c->device_secret)->size(), 32u);
  EXPECT_EQ(c->api_token.size(), 32u);
  EXPECT_EQ(c->config_version, 2u);
  EXPECT_EQ(c->direct_port, 21118);
  EXPECT_EQ(c->api_port, 21119);
  EXPECT_EQ(c->language, "tr");
  EXPECT_EQ(c->fps, 60u);
  EXPECT_FALSE(c->device_id);
  EXPECT_TRUE(c->server_url.starts_with("wss://") && c->server_url.ends_with("/ws"));
  // Absent secrets are drawn anew at every read until a save keeps them.
  EXPECT_NE(Config::deserialize("{}")->api_token, c->api_token);
}

TEST(Config, ReaderAcceptsAndRefuses) {
  const struct { const char* text; bool ok; } cases[] = {
      {R"({"x":{"deep":[1,{"a":null}]},"fps":30})", true},
      // Duplicates count only among the record's own keys; an unknown value is skipped as it is.
      {R"({"x":{"a":1,"a":2},"y":[{"b":1,"b":1}]})", true},
      {R"({"x":1,"x":1})", false},
      {R"({"api_port":0})", false},
      {R"({"api_port":1})", true},
      {R"({"device_id":null,"permanent_key":null})", true},
      {R"({"direct_port":0})", true},
      {"{\"fps\":30}  \r\n\t", true},
      {R"({"fps":30,"fps":30})", false},
      {R"({"server_url":null})", false},
      {R"({"language":null})", false},
      {R"({"direct_port":70000})", false},
      {R"({"direct_port":-1})", false},
      {R"({"fps":60.0})", false},
      {R"({"fps":6e1})", false},
      {R"({"fps":"60"})", false},
      {R"({"Fps":"x"})", true},  // keys compare with case: an unknown key
      {R"({"direct_enabled":1})", false},
      {"{} x", false},
      {"\xEF\xBB\xBF{}", false},
      {"{", false},
      {"[]", false},
      {"5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(Config::deserialize(c.text)), c.ok) << c.text;
}

TEST(Config, AnEmptyApiTokenCountsAsMissing) {
  auto c = Config::deserialize(R"({"api_token":""})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->api_token.size(), 32u);
  EXPECT_EQ(Config::deserialize(R"({"api_token":"kendi"})")->api_token, "kendi");
}

// The running host saves a record whose secrets the read had to make; one that has all three is left alone.
TEST(Config, ReaderTellsWhetherItMadeSecrets) {
  const std::string all = R"("device_secret":"s","salt":"t","api_token":"u")";
  const struct { std::string text; bool made; } cases[] = {
      {"{" + all + "}", false},
      {"{" + all + R"(,"direct_port":9000,"x":{"api_token":""}})", false},
      {"{}", true},
      {R"({"api_port":21300,"direct_port":21301})", true},
      {R"({"salt":"t","api_token":"u"})", true},
      {R"({"device_secret":"s","api_token":"u"})", true},
      {R"({"device_secret":"s","salt":"t"})", true},
      {R"({"device_secret":"s","salt":"t","api_token":""})", true},
  };
  for (const auto& c : cases) {
    bool made = !c.made;
    ASSERT_TRUE(Config::deserialize(c.text, &made)) << c.text;
    EXPECT_EQ(made, c.made) << c.text;
  }
}

// Keys written by a newer or an older release survive a save, after the record's own, in their order.
TEST(Config, UnknownKeysAreKeptOnSave) {
  TempDir dir;
  auto c = Config::deserialize(R"({"yeni":{"b":[1,{"c":null}],"a":"x"},"fps":30,"eski":true})");
  ASSERT_TRUE(c);
  c->fps = 24;
  ASSERT_TRUE(save_config(*c, dir.path));
  const std::string text = read_file(dir.path / "config.json");
  EXPECT_TRUE(text.ends_with(
      "  \"config_version\": 2,\n"
      "  \"yeni\": {\n"
      "    \"b\": [\n"
      "      1,\n"
      "      {\n"
      "        \"c\": null\n"
      "      }\n"
      "    ],\n"
      "    \"a\": \"x\"\n"
      "  },\n"
      "  \"eski\": true\n"
      "}"))
      << text;
  auto again = Config::deserialize(text);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *c);
  EXPECT_EQ(again->fps, 24u);
}

TEST(Config, SavedFileIsExactAndReadsBack) {
  TempDir dir;
  Config c = Config::defaults();
  c.device_secret = "S";
  c.salt = "AAAAAAAAAAAAAAAAAAAAAA==";
  c.api_token = "T";
  c.server_url = "ws://h/ws";
  c.language = "a\"b\\c\n\x01/\xc3\xbc";
  fs::path nested = dir.path / "a" / "b";
  ASSERT_TRUE(save_config(c, nested));
  const std::string text = read_file(nested / "config.json");
  EXPECT_EQ(text,
            "{\n"
            "  \"device_secret\": \"S\",\n"
            "  \"device_id\": null,\n"
            "  \"server_url\": \"ws://h/ws\",\n"
            "  \"salt\": \"AAAAAAAAAAAAAAAAAAAAAA==\",\n"
            "  \"permanent_key\": null,\n"
            "  \"direct_enabled\": true,\n"
            "  \"direct_port\": 21118,\n"
            "  \"api_port\": 21119,\n"
            "  \"api_token\": \"T\",\n"
            "  \"language\": \"a\\\"b\\\\c\\n\\u0001/\xc3\xbc\",\n"
            "  \"max_width\": 1920,\n"
            "  \"fps\": 60,\n"
            "  \"bitrate_kbps\": 5000,\n"
            "  \"require_confirmation\": false,\n"
            "  \"codec\": \"auto\",\n"
            "  \"config_version\": 2\n"
            "}");
  EXPECT_EQ(*Config::deserialize(text), c);
  struct stat st{};
  ASSERT_EQ(::stat((nested / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(nested / "config.json.tmp"));
}

TEST(Config, SaveNeverWritesThroughAPlantedLink) {
  TempDir dir;
  fs::create_directories(dir.path);
  const fs::path victim = dir.path / "victim";
  { std::ofstream(victim) << "keep"; }
  fs::create_symlink(victim, dir.path / "config.json.tmp");
  ASSERT_TRUE(save_config(Config::defaults(), dir.path));
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_TRUE(fs::is_regular_file(dir.path / "config.json"));
}

// A settings file linked elsewhere (a dotfiles folder) stays one file: the save goes to the target.
TEST(Config, SaveWritesThroughALinkedFile) {
  TempDir dir;
  const fs::path elsewhere = dir.path / "dotfiles";
  fs::create_directories(elsewhere);
  Config c = Config::defaults();
  ASSERT_TRUE(save_config(c, elsewhere));
  fs::create_directories(dir.path / "cfg");
  fs::create_symlink("../dotfiles/config.json", dir.path / "cfg" / "config.json");
  c.fps = 7;
  ASSERT_TRUE(save_config(c, dir.path / "cfg"));
  EXPECT_TRUE(fs::is_symlink(dir.path / "cfg" / "config.json"));
  EXPECT_EQ(Config::deserialize(read_file(elsewhere / "config.json"))->fps, 7u);
  EXPECT_FALSE(fs::exists(elsewhere / "config.json.tmp"));
  EXPECT_FALSE(fs::exists(dir.path / "cfg" / "config.json.tmp"));
  // A link whose file does not exist yet: the save makes that file.
  fs::create_directories(dir.path / "fresh");
  fs::create_symlink("../dotfiles/new.json", dir.path / "fresh" / "config.json");
  ASSERT_TRUE(save_config(c, dir.path / "fresh"));
  EXPECT_TRUE(fs::is_symlink(dir.path / "fresh" / "config.json"));
  EXPECT_EQ(Config::deserialize(read_file(elsewhere / "new.json"))->fps, 7u);
}

// Folders the save creates are private; a folder that exists keeps the mode its owner gave it.
TEST(Config, OnlyCreatedFoldersArePrivate) {
  TempDir dir;
  fs::create_directories(dir.path / "shared");
  ::chmod((dir.path / "shared").c_str(), 0755);
  ASSERT_TRUE(save_config(Config::defaults(), dir.path / "shared"));
  ASSERT_TRUE(save_config(Config::defaults(), dir.path / "shared" / "new" / "deeper"));
  struct stat st{};
  for (auto [sub, mode] : {std::pair{"shared", 0755u}, {"shared/new", 0700u}, {"shared/new/deeper", 0700u}}) {
    ASSERT_EQ(::stat((dir.path / sub).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode) << sub;
  }
}

// The rename fails on a mount point (EBUSY): the file bound onto itself in a private mount namespace.
TEST(Config, FailedRenameKeepsTheOldFile) {
  TempDir dir;
  Config c = Config::defaults();
  ASSERT_TRUE(save_config(c, dir.path));
  const fs::path file = dir.path / "config.json";
  const std::string before = read_file(file);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 0: checked, 1: failed, 2: no private mount namespace here
    if (::unshare(CLONE_NEWNS | (::geteuid() == 0 ? 0 : CLONE_NEWUSER)) != 0) ::_exit(2);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(2);
    if (::mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(2);
    Config changed = c;
    changed.fps = 5;
    bool ok = !save_config(changed, dir.path) && read_file(file) == before &&
              read_file(dir.path / "config.json.tmp").find("\"fps\": 5") != std::string::npos;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no private mount namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(file), before);
}

}  // namespace
}  // namespace zelk::state
