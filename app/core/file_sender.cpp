#include "core/file_sender.hpp"

#include <chrono>

#include <QPointer>
#include <QTimer>

#include "core/applog.hpp"
#include "zelk/base64.hpp"
#include "zelk/json.hpp"

namespace zelk::app {
namespace {

struct State {
  std::shared_ptr<FileChannel> channel;
  QPointer<QObject> context;
  std::string id;
  FileTransfer::BlockSource source;
  std::function<void(qint64)> progress;
  std::function<void(bool)> done;
  QByteArray buffer;
  qint64 sent = 0;
  bool ended = false;
};

void finish(const std::shared_ptr<State>& t, bool ok) {
  if (!ok && t->channel->isOpen()) t->channel->sendText(json::dump({{"t", "file_cancel"}, {"id", t->id}}));
  if (auto d = std::exchange(t->done, nullptr)) d(ok);
}

void step(const std::shared_ptr<State>& t);

void later(const std::shared_ptr<State>& t, int ms) {
  if (!t->context) return finish(t, false);
  QTimer::singleShot(ms, t->context.data(), [t] { step(t); });
}

void step(const std::shared_ptr<State>& t) {
  // Checked before every piece and before file_end: a channel that closed mid-way is no success.
  if (!t->channel->isOpen()) {
    AppLog::i(QStringLiteral("dosya gönderilemedi: kanal kapandı"));
    return finish(t, false);
  }
  if (t->channel->bufferedAmount() > FileTransfer::kMaxBuffered) return later(t, FileTransfer::kDrainPollMs);
  if (t->buffer.size() >= FileTransfer::kPiece || (t->ended && !t->buffer.isEmpty())) {
    const QByteArray piece = t->buffer.left(FileTransfer::kPiece);
    t->buffer.remove(0, piece.size());
    const std::string data = base64::encode(std::string_view(piece.constData(), static_cast<std::size_t>(piece.size())));
    if (!t->channel->sendText(json::dump({{"t", "file_chunk"}, {"id", t->id}, {"data", data}}))) return finish(t, false);
    t->sent += piece.size();
    if (t->progress) t->progress(t->sent);
    return later(t, 0);
  }
  if (t->ended) return finish(t, t->channel->sendText(json::dump({{"t", "file_end"}, {"id", t->id}})));
  auto block = t->source();
  if (!block) return finish(t, false);
  if (block->isEmpty()) t->ended = true;
  else t->buffer.append(*block);
  later(t, 0);
}

}  // namespace

std::string FileTransfer::newId() {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

void FileTransfer::send(std::shared_ptr<FileChannel> channel, QObject* context, const std::string& id,
                        const QString& name, qint64 size, BlockSource source, std::function<void(qint64)> progress,
                        std::function<void(bool)> done) {
  if (!channel || !channel->isOpen()) {
    done(false);
    return;
  }
  auto t = std::make_shared<State>();
  t->channel = std::move(channel);
  t->context = context;
  t->id = id;
  t->source = std::move(source);
  t->progress = std::move(progress);
  t->done = std::move(done);
  if (!t->channel->sendText(json::dump({{"t", "file_start"}, {"id", id}, {"name", name.toStdString()}, {"size", size}})))
    return finish(t, false);
  step(t);
}

}  // namespace zelk::app
