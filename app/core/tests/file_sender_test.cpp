#include <gtest/gtest.h>

#include "core/file_sender.hpp"
#include "qt_app.hpp"
#include "zelk/base64.hpp"
#include "zelk/json.hpp"

namespace zelk::app {
namespace {

using testing::spinFor;
using testing::spinUntil;

struct FakeChannel : FileChannel {
  bool open = true;
  std::uint64_t buffered = 0;
  bool refuseSends = false;
  std::vector<Json> sent;
  // Called after each message, so a test can change the channel at a given point of the transfer.
  std::function<void(FakeChannel&)> afterSend;

  bool isOpen() const override { return open; }
  std::uint64_t bufferedAmount() const override { return buffered; }
  bool sendText(const std::string& text) override {
    if (!open || refuseSends) return false;
    sent.push_back(Json::parse(text));
    if (afterSend) afterSend(*this);
    return true;
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& m : sent) out.push_back(m["t"]);
    return out;
  }
  std::vector<std::size_t> chunkSizes() const {
    std::vector<std::size_t> out;
    for (const auto& m : sent)
      if (m["t"] == "file_chunk") out.push_back(base64::decode(m["data"].get<std::string>())->size());
    return out;
  }
};

QByteArray pattern(qint64 n) {
  QByteArray b(n, 0);
  for (qint64 i = 0; i < n; ++i) b[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return b;
}

// The file in blocks of `block` bytes.
FileTransfer::BlockSource blocks(const QByteArray& data, qint64 block) {
  auto pos = std::make_shared<qint64>(0);
  return [data, block, pos]() -> std::optional<QByteArray> {
    QByteArray b = data.mid(*pos, block);
    *pos += b.size();
    return b;
  };
}

struct Outcome {
  std::optional<bool> ok;
  std::vector<qint64> progress;
};

Outcome run(std::shared_ptr<FakeChannel> ch, const QByteArray& data, qint64 block, QObject* context = nullptr) {
  QObject ctx;
  Outcome out;
  FileTransfer::send(ch, context ? context : &ctx, "42", "a.bin", data.size(), blocks(data, block),
                     [&](qint64 n) { out.progress.push_back(n); }, [&](bool ok) { out.ok = ok; });
  EXPECT_TRUE(spinUntil([&] { return out.ok.has_value(); }));
  return out;
}

TEST(FileTransfer, PiecesAreCutAtSixteenKibWhateverTheBlocks) {
  struct Case {
    qint64 size;
    qint64 block;
    std::vector<std::size_t> chunks;
  } cases[] = {
      {16384, 16384, {16384}},
      {16385, 65536, {16384, 1}},
      {0, 4096, {}},
      {40000, 5000, {16384, 16384, 7232}},
      {32768, 1, {16384, 16384}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto ch = std::make_shared<FakeChannel>();
    const QByteArray data = pattern(c.size);
    auto out = run(ch, data, c.block);
    EXPECT_EQ(out.ok, true);
    EXPECT_EQ(ch->chunkSizes(), c.chunks);
    ASSERT_GE(ch->sent.size(), 2u);
    EXPECT_EQ(ch->sent.front(), (Json{{"t", "file_start"}, {"id", "42"}, {"name", "a.bin"}, {"size", c.size}}));
    EXPECT_EQ(ch->sent.back(), (Json{{"t", "file_end"}, {"id", "42"}}));
    QByteArray joined;
    for (const auto& m : ch->sent)
      if (m["t"] == "file_chunk") {
        EXPECT_EQ(m["id"], "42");
        auto d = base64::decode(m["data"].get<std::string>());
        joined.append(reinterpret_cast<const char*>(d->data()), static_cast<qsizetype>(d->size()));
      }
    EXPECT_EQ(joined, data);
    std::vector<qint64> totals;
    qint64 sum = 0;
    for (auto n : c.chunks) totals.push_back(sum += static_cast<qint64>(n));
    EXPECT_EQ(out.progress, totals);
  }
}

TEST(FileTransfer, WaitsWhileTheChannelIsFullAndResumes) {
  auto ch = std::make_shared<FakeChannel>();
  ch->afterSend = [](FakeChannel& c) {
    if (c.sent.size() == 2) c.buffered = FileTransfer::kMaxBuffered + 1;  // after the first chunk
  };
  QObject ctx;
  std::optional<bool> ok;
  FileTransfer::send(ch, &ctx, "1", "b", 40000, blocks(pattern(40000), 40000), {}, [&](bool r) { ok = r; });
  // Each piece goes out on a later turn of the loop; then the full channel holds the rest back.
  ASSERT_TRUE(spinUntil([&] { return ch->sent.size() >= 2; }));
  spinFor(200);
  EXPECT_EQ(ch->kinds(), (std::vector<std::string>{"file_start", "file_chunk"}));
  ch->buffered = FileTransfer::kMaxBuffered;  // exactly the limit is allowed
  ASSERT_TRUE(spinUntil([&] { return ok.has_value(); }));
  EXPECT_EQ(ok, true);
  EXPECT_EQ(ch->chunkSizes(), (std::vector<std::size_t>{16384, 16384, 7232}));
}

TEST(FileTransfer, AClosedChannelIsNeverASuccess) {
  {
    // Closes while the sender waits for it to drain.
    auto ch = std::make_shared<FakeChannel>();
    ch->buffered = FileTransfer::kMaxBuffered + 1;
    QObject ctx;
    std::optional<bool> ok;
    FileTransfer::send(ch, &ctx, "1", "b", 20000, blocks(pattern(20000), 20000), {}, [&](bool r) { ok = r; });
    spinFor(100);
    EXPECT_FALSE(ok.has_value());
    ch->open = false;
    ASSERT_TRUE(spinUntil([&] { return ok.has_value(); }));
    EXPECT_EQ(ok, false);
    EXPECT_EQ(ch->kinds(), (std::vector<std::string>{"file_start"}));
  }
  {
    // Closes between two pieces without ever being full: the old check (only while draining) missed it.
    auto ch = std::make_shared<FakeChannel>();
    ch->afterSend = [](FakeChannel& c) {
      if (c.sent.size() == 2) c.open = false;
    };
    auto out = run(ch, pattern(40000), 40000);
    EXPECT_EQ(out.ok, false);
    EXPECT_EQ(ch->kinds(), (std::vector<std::string>{"file_start", "file_chunk"}));
  }
  {
    // Closes right before file_end.
    auto ch = std::make_shared<FakeChannel>();
    ch->afterSend = [](FakeChannel& c) {
      if (c.sent.back()["t"] == "file_chunk") c.open = false;
    };
    EXPECT_EQ(run(ch, pattern(100), 100).ok, false);
  }
  // Not open at the start: nothing at all.
  auto closed = std::make_shared<FakeChannel>();
  closed->open = false;
  EXPECT_EQ(run(closed, pattern(10), 10).ok, false);
  EXPECT_TRUE(closed->sent.empty());
}

TEST(FileTransfer, ReadOrSendFailureCancels) {
  auto ch = std::make_shared<FakeChannel>();
  QObject ctx;
  std::optional<bool> ok;
  int reads = 0;
  FileTransfer::send(ch, &ctx, "7", "c", 50000, [&]() -> std::optional<QByteArray> {
    if (++reads == 1) return pattern(20000);
    return std::nullopt;  // the disk failed
  }, {}, [&](bool r) { ok = r; });
  ASSERT_TRUE(spinUntil([&] { return ok.has_value(); }));
  EXPECT_EQ(ok, false);
  EXPECT_EQ(ch->kinds(), (std::vector<std::string>{"file_start", "file_chunk", "file_cancel"}));
  EXPECT_EQ(ch->sent.back(), (Json{{"t", "file_cancel"}, {"id", "7"}}));

  auto refusing = std::make_shared<FakeChannel>();
  refusing->afterSend = [](FakeChannel& c) { c.refuseSends = true; };  // file_start goes, the chunk does not
  EXPECT_EQ(run(refusing, pattern(100), 100).ok, false);
  EXPECT_EQ(refusing->kinds(), (std::vector<std::string>{"file_start"}));
}

TEST(FileTransfer, IdsAreMicrosecondClockTexts) {
  const std::string a = FileTransfer::newId();
  EXPECT_GE(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789"), std::string::npos);
}

}  // namespace
}  // namespace zelk::app
