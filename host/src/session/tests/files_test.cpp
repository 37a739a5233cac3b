#include "session/files.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "zelk/base64.hpp"
#include "zelk/crypto.hpp"

namespace zelk::session {
namespace {

namespace fs = std::filesystem;

TEST(SanitizeFileName, Table) {
  const std::string long_stem(200, 'a');
  const struct { std::string in, out; } cases[] = {
      {"rapor.pdf", "rapor.pdf"},
      {"C:\\Users\\x\\belge.txt", "belge.txt"},
      {"../../etc/passwd", "passwd"},
      {"dir/", "dosya_"},
      {"", "dosya_"},
      {" . .. ", "dosya_"},
      {"a<b>c:d\"e|f?g*h.txt", "abcdefgh.txt"},
      {"tab\there\x01.txt", "tabhere.txt"},
      {"  .gizli.  ", "gizli"},
      // Blanks between dots: trimmed until neither is left, so no name starts with a dot.
      {" . .gizli", "gizli"},
      {"\u00a0.\u3000.x. .", "x"},
      {"con.txt", "dosya_con.txt"},
      {"Nul", "dosya_Nul"},
      {"com9.log", "dosya_com9.log"},
      {"LPTx", "dosya_LPTx"},
      {"COM10.txt", "COM10.txt"},
      {"console.txt", "console.txt"},
      {long_stem + ".pdf", std::string(160, 'a') + ".pdf"},
      {long_stem + ".extension11", std::string(160, 'a')},
      {std::string(180, 'b'), std::string(180, 'b')},
      // Trimming repeats until stable, so no cleaned name is a hidden file.
      {". .bashrc", "bashrc"},
      {" .\u00a0. .profile. ", "profile"},
      // Bidirectional controls and line separators would make the name read differently in a listing.
      {"fatura\u202Efdp.exe", "faturafdp.exe"},
      {"\u2066a\u2069\u200Fb\u200E\u061C.txt", "ab.txt"},
      {"sat\u0131r\nbir\u2028iki\u2029.txt", "sat\u0131rbiriki.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
  // 170 four-byte characters: within 180 characters but over 255 bytes: cut by bytes at a boundary.
  std::string emoji;
  for (int i = 0; i < 170; ++i) emoji += "\xf0\x9f\x98\x80";
  auto cut = sanitize_file_name(emoji + ".png");
  EXPECT_LE(cut.size(), 255u);
  EXPECT_TRUE(cut.ends_with(".png"));
  EXPECT_EQ((cut.size() - 4) % 4, 0u);
  // Over 255 bytes with a long text after the last dot: the whole name is cut, not only what precedes
  // that dot.
  std::string cedillas;
  for (int i = 0; i < 170; ++i) cedillas += "\xc3\xa7";  // 170 characters, 340 bytes
  EXPECT_EQ(sanitize_file_name("x." + cedillas), "x." + cedillas.substr(0, 252));
}

struct FilesTest : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("zelk-files-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  FileTransfers files;
  void SetUp() override {
    fs::remove_all(dir);
    files.set_folder_for_tests(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  FileReply send(const Json& m) { return files.handle(m); }
  FileReply start(const std::string& id, const std::string& name, Json size) {
    return send({{"t", "file_start"}, {"id", id}, {"name", name}, {"size", size}});
  }
  FileReply chunk(const std::string& id, const std::string& bytes) {
    return send({{"t", "file_chunk"}, {"id", id}, {"data", base64::encode(bytes)}});
  }
  FileReply end(const std::string& id) { return send({{"t", "file_end"}, {"id", id}}); }
  // Temporary files are hidden files of the folder, whatever their name.
  std::size_t temporary_files() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().starts_with(".");
    return n;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(FilesTest, ReceivesAFileIntactAndNumbersDuplicates) {
  std::string payload;
  for (int i = 0; i < 100000; ++i) payload += static_cast<char>(i * 7);
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(start("f", "veri.bin", payload.size()).kind, FileReply::Kind::None);
    for (std::size_t off = 0; off < payload.size(); off += 16384) chunk("f", payload.substr(off, 16384));
    auto r = end("f");
    ASSERT_EQ(r.kind, FileReply::Kind::Saved);
    EXPECT_EQ(r.name, "veri.bin");
    const char* expected[] = {"veri.bin", "veri (1).bin", "veri (2).bin"};
    EXPECT_EQ(r.path, dir / expected[round]);
    EXPECT_EQ(crypto::sha256(crypto::as_bytes(read(r.path))), crypto::sha256(crypto::as_bytes(payload)));
  }
  EXPECT_EQ(temporary_files(), 0u);
}

TEST_F(FilesTest, RefusalsAndFailures) {
  EXPECT_EQ(start("big", "x", 2147483649ull).reason, "too_big");
  EXPECT_EQ(start("ok", "x", 2147483648ull).kind, FileReply::Kind::None);
  EXPECT_EQ(start("ok", "x", 1).reason, "busy");
  EXPECT_EQ(files.open_count(), 1u);  // the open transfer goes on
  for (auto id : {"b", "c", "d"}) ASSERT_EQ(start(id, "x", 1).kind, FileReply::Kind::None);
  EXPECT_EQ(start("e", "x", 1).reason, "busy");
  for (auto id : {"ok", "b", "c", "d"}) send({{"t", "file_cancel"}, {"id", id}});
  EXPECT_EQ(files.open_count(), 0u);

  EXPECT_EQ(start(std::string(65, 'i'), "x", 1).kind, FileReply::Kind::None);  // no reply at all
  EXPECT_EQ(files.open_count(), 0u);
  EXPECT_EQ(start(std::string(64, 'i'), "x", 0).kind, FileReply::Kind::None);
  EXPECT_EQ(end(std::string(64, 'i')).kind, FileReply::Kind::Saved);

  for (const std::string& id : std::vector<std::string>{"a/b", "a\\b", "c:d", std::string("n\0l", 3), "tab\t"}) EXPECT_EQ(start(id, "x", 1).reason, "io");

  start("g", "x", 10);
  EXPECT_EQ(send({{"t", "file_chunk"}, {"id", "g"}, {"data", "Zg="}}).reason, "bad_data");
  EXPECT_EQ(temporary_files(), 0u);
  EXPECT_EQ(end("g").kind, FileReply::Kind::None);

  start("h", "x", 3);
  EXPECT_EQ(chunk("h", "abcd").reason, "io");
  start("i", "x", 3);
  chunk("i", "ab");
  EXPECT_EQ(end("i").reason, "incomplete");
  EXPECT_EQ(temporary_files(), 0u);

  // A size with a fraction counts as 0: a piece fails, an empty file is saved.
  start("j", "frac", 10.5);
  EXPECT_EQ(chunk("j", "a").reason, "io");
  start("k", "empty", 1e1);
  EXPECT_EQ(end("k").kind, FileReply::Kind::Saved);

  EXPECT_EQ(send(Json::array()).kind, FileReply::Kind::None);
  EXPECT_EQ(send({{"t", "file_start"}, {"id", 5}}).kind, FileReply::Kind::None);
  EXPECT_EQ(send({{"t", "nope"}, {"id", "z"}}).kind, FileReply::Kind::None);
}

TEST_F(FilesTest, SizesThatAreNotByteCountsAreBadData) {
  for (const Json& size : {Json(-1), Json("5"), Json(-0.5), Json(true), Json::array()}) {
    EXPECT_EQ(start("s", "x", size).reason, "bad_data") << size.dump();
    EXPECT_EQ(files.open_count(), 0u);
  }
}

// The folder is shared with the user's own files: the host touches only temporary files it created.
TEST_F(FilesTest, TemporaryFilesAreTheHostsOwn) {
  fs::create_directories(dir);
  for (auto id : {"u", "v"}) std::ofstream(dir / ("." + std::string(id) + ".part")) << "user's";
  ASSERT_EQ(start("u", "a.txt", 3).kind, FileReply::Kind::None);
  ASSERT_EQ(start("v", "b.txt", 3).kind, FileReply::Kind::None);
  send({{"t", "file_cancel"}, {"id", "v"}});
  chunk("u", "abc");
  ASSERT_EQ(end("u").kind, FileReply::Kind::Saved);
  EXPECT_EQ(read(dir / "a.txt"), "abc");
  for (auto id : {"u", "v"}) EXPECT_EQ(read(dir / ("." + std::string(id) + ".part")), "user's") << id;
}

TEST_F(FilesTest, ACutOffTransferLeavesNothingBehind) {
  {
    FileTransfers session_files;
    session_files.set_folder_for_tests(dir);
    session_files.handle({{"t", "file_start"}, {"id", "w"}, {"name", "yarım.bin"}, {"size", 10}});
    session_files.handle({{"t", "file_chunk"}, {"id", "w"}, {"data", base64::encode("abc")}});
    ASSERT_EQ(session_files.open_count(), 1u);
    ASSERT_EQ(temporary_files(), 1u);
  }
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(FilesTest, PlantedLinksAreNeverFollowed) {
  fs::create_directories(dir);
  const fs::path victim = fs::temp_directory_path() / ("zelk-victim-" + std::to_string(::getpid()));
  { std::ofstream(victim) << "keep"; }
  fs::create_symlink(victim, dir / ".t.part");
  fs::create_symlink(victim, dir / "out.txt");
  start("t", "out.txt", 3);
  chunk("t", "new");
  auto r = end("t");
  ASSERT_EQ(r.kind, FileReply::Kind::Saved);
  EXPECT_EQ(r.path, dir / "out (1).txt");
  EXPECT_EQ(read(victim), "keep");
  EXPECT_TRUE(fs::is_symlink(dir / "out.txt"));
  fs::remove(victim);
}

TEST(FileReplies, Messages) {
  FileReply saved{FileReply::Kind::Saved, "a.txt", "/d/a (1).txt"};
  EXPECT_EQ(json::dump(*file_reply_message(saved)), R"({"name":"a.txt","t":"file_saved"})");
  FileReply failed{FileReply::Kind::Failed, "", "", "7", "busy"};
  EXPECT_EQ(json::dump(*file_reply_message(failed)), R"({"id":"7","reason":"busy","t":"file_failed"})");
  EXPECT_FALSE(file_reply_message(FileReply{}));
}

}  // namespace
}  // namespace zelk::session
