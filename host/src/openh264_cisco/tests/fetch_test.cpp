#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <sstream>
#include <vector>

#include "fixture.hpp"
#include "log/log.hpp"
#include "openh264_cisco/detail.hpp"
#include "state/process_paths.hpp"

namespace zelk::openh264_cisco {
namespace {

namespace fs = std::filesystem;
using namespace testing;

std::string file_name() { return *detail::library_file_name(); }

detail::Source source_for(const std::string& kase) {
  return {server().base(kase), server().ca_file, system_library_sha256()};
}

// Collects the module's log lines for the object's life.
class LogLines {
 public:
  LogLines() {
    log::set_sink_for_tests([this](log::Level, std::string_view target, std::string_view message) {
      std::lock_guard lock(mu_);
      if (target == kLogTarget) lines_.emplace_back(message);
    });
  }
  ~LogLines() { log::set_sink_for_tests(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class Fetch : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(server().port, 0) << "the HTTPS fixture did not start"; }
  TempDir dir;
  fs::path folder = dir.path() / "config" / "codec";
};

TEST_F(Fetch, EachDownloadGivesItsReasonAndLeavesOnlyWhatItShould) {
  std::string damaged = system_library_bytes();
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0xFF);
  const std::string cut_bomb = sha256_hex(std::string(detail::kMaxLibrary, '\0'));
  struct Row {
    std::string kase;
    std::string message;      // empty: success
    std::string cause_part;   // a piece of the first cause, when the reason has one
    std::set<std::string> files;
    bool exact = true;  // false: `message` is a piece of the message
  };
  const Row rows[] = {
      {"good", "", "", {file_name()}},
      {"damaged", "OpenH264 ikilisi doğrulanamadı: Invalid hash: " + sha256_hex(damaged), "", {}},
      {"missing", "OpenH264 indirilemedi", "404", {}},
      {"big", "Maximum file size exceeded", "", {}},
      {"bigstream", "Maximum file size exceeded", "", {}},
      {"badbz2", "bz2 açılamadı", "not bzip2", {}},
      {"truncated", "bz2 açılamadı", "end of stream", {}},
      {"bomb", "OpenH264 ikilisi doğrulanamadı: Invalid hash: " + cut_bomb, "", {}},
      {"cut", "transfer closed with", "", {}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.kase);
    TempDir d;
    const fs::path f = d.path() / "codec";
    auto lib = detail::load_library_in(f, source_for(r.kase));
    if (r.message.empty()) {
      EXPECT_TRUE(lib.ok()) << lib.error().chain();
    } else {
      ASSERT_FALSE(lib.ok());
      if (r.exact) {
        EXPECT_EQ(lib.error().message(), r.message);
      } else {
        EXPECT_NE(lib.error().message().find(r.message), std::string::npos) << lib.error().chain();
        EXPECT_TRUE(lib.error().causes().empty()) << lib.error().chain();
      }
      if (!r.cause_part.empty()) {
        ASSERT_FALSE(lib.error().causes().empty());
        EXPECT_NE(lib.error().causes()[0].find(r.cause_part), std::string::npos) << lib.error().chain();
      }
    }
    EXPECT_EQ(entries(f), r.files);
    EXPECT_TRUE(fs::is_directory(f));
  }
}

TEST_F(Fetch, CertificateIsAlwaysChecked) {
  // Without the test CA the loopback server's certificate is unknown to the built-in roots.
  auto source = source_for("good");
  source.ca_file.clear();
  auto lib = detail::load_library_in(folder, source);
  ASSERT_FALSE(lib.ok());
  EXPECT_EQ(lib.error().message(), "OpenH264 indirilemedi");
  EXPECT_EQ(entries(folder), std::set<std::string>{});
}

TEST_F(Fetch, FetchedOnceThenLoadedFromDisk) {
  LogLines log;
  ASSERT_TRUE(detail::load_library_in(folder, source_for("good")).ok());
  const std::string url = server().base("good") + file_name() + ".bz2";
  EXPECT_EQ(log.lines(), std::vector<std::string>{"OpenH264 indiriliyor: " + url +
                                                  " (OpenH264 Video Codec provided by Cisco Systems, Inc.)"});
  EXPECT_EQ(read_file(folder / file_name()), system_library_bytes());

  // The second load would fail if it went to the network: this address answers 404.
  auto again = detail::load_library_in(folder, source_for("missing"));
  EXPECT_TRUE(again.ok()) << again.error().chain();
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(Fetch, DamagedFinalFileFailsEveryTimeAndStays) {
  LogLines log;
  fs::create_directories(folder);
  const std::string damaged = "not the library";
  write_file(folder / file_name(), damaged);
  for (int i = 0; i < 2; ++i) {
    auto lib = detail::load_library_in(folder, source_for("good"));
    ASSERT_FALSE(lib.ok());
    EXPECT_EQ(lib.error().chain(), "Invalid hash: " + sha256_hex(damaged));
  }
  EXPECT_EQ(read_file(folder / file_name()), damaged);
  EXPECT_EQ(entries(folder), std::set<std::string>{file_name()});
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Fetch, NoDownloadSwitchTakesOnlyExactValues) {
  struct Row {
    std::optional<std::string> value;
    bool blocked;
  };
  const Row rows[] = {{"1", true},       {"true", true},  {"TRUE", false}, {"yes", false},
                      {" 1", false},     {"true ", false}, {"", false},    {std::nullopt, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value.value_or("(unset)"));
    TempDir d;
    const fs::path f = d.path() / "codec";
    ScopedEnv env("ZELK_NO_OPENH264", r.value);
    auto lib = detail::load_library_in(f, source_for("good"));
    if (r.blocked) {
      ASSERT_FALSE(lib.ok());
      EXPECT_EQ(lib.error().chain(), "OpenH264 indirmesi kapalı");
      EXPECT_FALSE(fs::exists(f));
    } else {
      EXPECT_TRUE(lib.ok()) << lib.error().chain();
    }
  }
  // A library already in place is still loaded while downloads are off.
  ScopedEnv env("ZELK_NO_OPENH264", "1");
  fs::create_directories(folder);
  write_file(folder / file_name(), system_library_bytes());
  auto lib = detail::load_library_in(folder, source_for("missing"));
  EXPECT_TRUE(lib.ok()) << lib.error().chain();
}

TEST_F(Fetch, DirectoryUnderTheLibraryNameFailsTheRenameAndKeepsThePart) {
  fs::create_directories(folder / file_name());
  auto lib = detail::load_library_in(folder, source_for("good"));
  ASSERT_FALSE(lib.ok());
  EXPECT_EQ(lib.error().chain(), "Is a directory (os error 21)");
  EXPECT_EQ(read_file(folder / (file_name() + ".part")), system_library_bytes());
}

TEST_F(Fetch, LinksAreNeitherWrittenThroughNorLoaded) {
  fs::create_directories(folder);
  const fs::path outside = dir.path() / "outside";
  write_file(outside, "keep me");
  // A leftover .part that is a link: the fetch replaces the link, never the file it points to.
  fs::create_symlink(outside, folder / (file_name() + ".part"));
  ASSERT_TRUE(detail::load_library_in(folder, source_for("good")).ok());
  EXPECT_EQ(read_file(outside), "keep me");
  EXPECT_FALSE(fs::is_symlink(folder / file_name()));

  // A link under the final name is not followed by the loader, even to a good library.
  TempDir other;
  const fs::path real = other.path() / "real.so";
  write_file(real, system_library_bytes());
  const fs::path f = other.path() / "codec";
  fs::create_directories(f);
  fs::create_symlink(real, f / file_name());
  auto lib = detail::load_library_in(f, source_for("good"));
  ASSERT_FALSE(lib.ok());
  EXPECT_EQ(lib.error().chain(), "Too many levels of symbolic links (os error 40)");
}

TEST_F(Fetch, AcceptedFileThatDoesNotLoad) {
  // The digest check passes (the digest is injected) but the bytes are no shared object.
  std::string text;
  for (int i = 0; i < 8; ++i) text += "not a shared object\n";
  auto source = source_for("notalib");
  source.extra_sha256 = sha256_hex(text);
  auto fetched = detail::load_library_in(folder, source);
  ASSERT_FALSE(fetched.ok());
  const std::string prefix = "OpenH264 ikilisi doğrulanamadı: ";
  EXPECT_EQ(fetched.error().message().substr(0, prefix.size()), prefix);
  EXPECT_NE(fetched.error().message().find("ELF"), std::string::npos) << fetched.error().message();
  EXPECT_EQ(entries(folder), std::set<std::string>{});

  // The same bytes already in place: the loader's own error, and the file stays.
  write_file(folder / file_name(), text);
  auto in_place = detail::load_library_in(folder, source);
  ASSERT_FALSE(in_place.ok());
  EXPECT_NE(in_place.error().message().find("ELF"), std::string::npos) << in_place.error().message();
  EXPECT_EQ(entries(folder), std::set<std::string>{file_name()});
}

TEST_F(Fetch, PublicEntryUsesTheCodecFolder) {
  // The codec folder is set once per process; this is the only test that sets it.
  state::set_codec_dir(folder);
  const auto s = source_for("good");
  ScopedEnv url("ZELK_TEST_OPENH264_BASE_URL", s.base_url);
  ScopedEnv ca("ZELK_TEST_OPENH264_CA_FILE", s.ca_file);
  ScopedEnv extra("ZELK_TEST_OPENH264_EXTRA_SHA256", s.extra_sha256);
  auto lib = load_library();
  EXPECT_TRUE(lib.ok()) << lib.error().chain();
  EXPECT_EQ(entries(folder), std::set<std::string>{file_name()});
}

TEST(DigestLists, EveryLineIsADigestAndAFileName) {
  std::istringstream lines{std::string(detail::builtin_digest_lists())};
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_GT(line.size(), 66u) << line;
    EXPECT_EQ(line.substr(64, 2), "  ") << line;
    EXPECT_EQ(line.find_first_not_of("0123456789abcdef"), 64u) << line;
  }
  EXPECT_EQ(count, 12);
  const std::string linux64 = "2f0cde7c6a6abcf5cae76942894ea42897fa677bce4ed6c91a24dd1b041d5f04";
  EXPECT_TRUE(detail::digest_accepted(linux64, ""));
  EXPECT_FALSE(detail::digest_accepted(linux64.substr(0, 63), ""));
  EXPECT_FALSE(detail::digest_accepted(std::string(64, '0'), ""));
  EXPECT_TRUE(detail::digest_accepted(std::string(64, '0'), std::string(64, '0')));
  EXPECT_EQ(detail::library_file_name(), std::optional<std::string>("libopenh264-2.6.0-linux64.8.so"));
}

TEST(CodecFolder, FallbackIsPerUser) {
  ScopedEnv cache("XDG_CACHE_HOME", "/home/someone/.cache");
  EXPECT_EQ(detail::fallback_codec_dir(), fs::path("/home/someone/.cache/ZelkRemote/codec"));
  ScopedEnv relative("XDG_CACHE_HOME", "relative");
  ScopedEnv home("HOME", "/home/other");
  EXPECT_EQ(detail::fallback_codec_dir(), fs::path("/home/other/.cache/ZelkRemote/codec"));
}

}  // namespace
}  // namespace zelk::openh264_cisco
