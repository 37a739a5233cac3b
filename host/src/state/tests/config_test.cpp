#include "state/config.hpp"

#include <sys/stat.h>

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

TEST(Config, FailedRenameKeepsTheOldFile) {
  TempDir dir;
  Config c = Config::defaults();
  ASSERT_TRUE(save_config(c, dir.path));
  const std::string before = read_file(dir.path / "config.json");
  // A folder in place of the file makes the rename fail.
  fs::remove(dir.path / "config.json");
  fs::create_directories(dir.path / "config.json" / "x");
  c.fps = 5;
  EXPECT_FALSE(save_config(c, dir.path));
  EXPECT_TRUE(fs::is_directory(dir.path / "config.json"));
  EXPECT_NE(read_file(dir.path / "config.json.tmp").find("\"fps\": 5"), std::string::npos);
}

}  // namespace
}  // namespace zelk::state
