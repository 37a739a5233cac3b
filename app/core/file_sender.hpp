#pragma once
// Sending one file on the "file" data channel: file_start, 16384-byte pieces in base64 (every piece but the
// last full, whatever blocks the source gives), file_end. At most about 1 MiB waits in the channel: while
// more is buffered the sender looks again every 20 ms. The pieces go out from the event loop, one per
// turn, so input and control messages keep flowing during a transfer.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QByteArray>
#include <QObject>
#include <QString>

namespace zelk::app {

// What the sender needs of a data channel.
class FileChannel {
 public:
  virtual ~FileChannel() = default;
  virtual bool isOpen() const = 0;
  virtual std::uint64_t bufferedAmount() const = 0;
  virtual bool sendText(const std::string& text) = 0;
};

struct FileTransfer {
  static constexpr qint64 kPiece = 16384;
  static constexpr std::uint64_t kMaxBuffered = 1048576;
  static constexpr int kDrainPollMs = 20;

  // The next block of the file; an empty block ends it; nothing means that reading failed.
  using BlockSource = std::function<std::optional<QByteArray>()>;

  // Completes with true when the whole file went out and file_end was sent. A channel that is not open
  // at the start sends nothing; one that closes on the way, or a failed read or send, gives false and a
  // file_cancel where the channel still takes it. `context` going away ends the transfer with false.
  static void send(std::shared_ptr<FileChannel> channel, QObject* context, const std::string& id, const QString& name,
                   qint64 size, BlockSource source, std::function<void(qint64)> progress, std::function<void(bool)> done);

  // The local clock in microseconds since 1970, in decimal.
  static std::string newId();
};

}  // namespace zelk::app
