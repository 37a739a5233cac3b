#include "state/state.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/host_name.hpp"
#include "state/random.hpp"
#include "zelk/base64.hpp"

namespace zelk::state {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<AppState> make_state(fs::path dir) {
  Config c = Config::defaults();
  return AppState::create(std::move(dir), c, false);
}

fs::path temp_dir(const char* tag) {
  return fs::temp_directory_path() / (std::string("zelk-state-") + tag + "-" + std::to_string(::getpid()));
}

TEST(RandomTexts, AlphabetsAndLengths) {
  for (int i = 0; i < 200; ++i) {
    auto p = random_password();
    ASSERT_EQ(p.size(), 8u);
    EXPECT_EQ(p.find_first_not_of(kPasswordAlphabet), std::string::npos) << p;
    auto t = random_alphanumeric(32);
    ASSERT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of(kAlphanumeric), std::string::npos) << t;
  }
}

TEST(AppState, HostNameRule) {
  const std::optional<std::string> none;
  struct Case {
    const char* env;
    std::optional<std::string> system;
    std::string name;
  } cases[] = {
      {nullptr, none, "PC"},
      {"", "kutu", ""},  // set but empty: the variable still decides
      {"masa", "kutu", "masa"},
      {"\xff", "kutu", "kutu"},  // not UTF-8: as if unset
      {"\xff", none, "PC"},
      {nullptr, "kutu", "kutu"},
      {nullptr, "kutu.ev.example", "kutu.ev.example"},  // the domain stays
      {nullptr, "çalışma-odası", "çalışma-odası"},
      {nullptr, "", "PC"},
      {nullptr, "kutu\xc3", "PC"},
      {nullptr, "localhost", "PC"},
      {nullptr, "localhost.localdomain", "PC"},
      {nullptr, "(none)", "PC"},
      {nullptr, "localhost2", "localhost2"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_host_name(c.env, c.system), c.name)
        << (c.env ? c.env : "(unset)") << " / " << c.system.value_or("-");
}

TEST(AppState, HostNameFromThisProcess) {
  char own[256] = {};
  ASSERT_EQ(::gethostname(own, sizeof own - 1), 0);
  EXPECT_EQ(platform::system_host_name(), std::string(own));
  unsetenv("COMPUTERNAME");
  EXPECT_EQ(computer_name(), choose_host_name(nullptr, std::string(own)));
  EXPECT_EQ(AppState::create(temp_dir("name"), Config::defaults(), false)->host_name, computer_name());
  setenv("COMPUTERNAME", "masa", 1);
  EXPECT_EQ(computer_name(), "masa");
}

TEST(AppState, PermanentPasswordAndAcceptedKeys) {
  auto dir = temp_dir("perm");
  auto app = make_state(dir);
  const auto salt = app->config.salt;
  auto keys = app->password_hashes();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], password_key(app->temp_password, salt));

  ASSERT_TRUE(set_permanent_password(*app, "x"));  // no length rule here
  ASSERT_TRUE(app->config.permanent_key);
  EXPECT_EQ(app->config.permanent_key->size(), 44u);
  EXPECT_EQ(app->config.salt, salt);
  keys = app->password_hashes();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[1], password_key("x", salt));
  auto saved = Config::deserialize(R"({"permanent_key":")" + *app->config.permanent_key + "\"}");
  ASSERT_TRUE(saved);

  ASSERT_TRUE(set_permanent_password(*app, ""));
  EXPECT_FALSE(app->config.permanent_key);
  EXPECT_EQ(app->password_hashes().size(), 1u);

  app->config.permanent_key = "not base64!";
  EXPECT_EQ(app->password_hashes().size(), 1u);
  app->config.permanent_key = base64::encode(std::string(16, 'k'));
  keys = app->password_hashes();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[1].size(), 16u);
  fs::remove_all(dir);
}

TEST(AppState, BadSaltGivesEmptySaltKeys) {
  Config c = Config::defaults();
  c.salt = "***";
  auto app = AppState::create(temp_dir("salt"), c, false);
  EXPECT_EQ(app->temp_password_hash, password_key(app->temp_password, ""));
}

TEST(AppState, ConcurrentRenewalsKeepTextAndKeyTogether) {
  auto app = make_state(temp_dir("regen"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { regenerate_temp_password(*app); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(app->temp_password_hash, password_key(app->temp_password, app->config.salt));
}

TEST(AppState, FailedSaveKeepsTheChangeInMemory) {
  auto file = temp_dir("blocked");
  fs::remove_all(file);
  { std::ofstream(file.string()) << "a file where the folder should be"; }
  auto app = make_state(file);
  EXPECT_FALSE(app->update_config([](Config& c) { c.fps = 7; }));
  EXPECT_EQ(app->config.fps, 7u);
  EXPECT_FALSE(set_permanent_password(*app, "secret-1"));
  EXPECT_TRUE(app->config.permanent_key);
  fs::remove(file);
}

}  // namespace
}  // namespace zelk::state
