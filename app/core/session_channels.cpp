// The input, clipboard and file channels: what the user's mouse and keyboard send, the clipboard both ways
// (the host's texts within a budget) and the hand-off of a file to the transfer.
#include "core/session.hpp"

#include "core/applog.hpp"
#include "core/file_sender.hpp"
#include "core/session_impl.hpp"
#include "zelk/protocol.hpp"

namespace zelk::app {

using namespace session_impl;

namespace {

// The host sends its clipboard when it changes, polling it a little more than once a second, with texts
// of at most 1,000,000 bytes (JSON escapes may make a message up to six times that). A host beyond these
// budgets has only its newest text delivered, once the second is over; larger messages are never read.
constexpr std::size_t kMaxClipboardMessage = 6'000'000 + 64;
constexpr int kMaxClipboardPerSecond = 8;
constexpr std::size_t kMaxClipboardBytesPerSecond = 8'000'000;

// The file transfer's view of the `file` channel.
class RtcFileChannel : public FileChannel {
 public:
  explicit RtcFileChannel(std::shared_ptr<rtc::DataChannel> channel) : channel_(std::move(channel)) {}
  bool isOpen() const override { return channel_->state() == rtc::ChannelState::open; }
  std::uint64_t bufferedAmount() const override { return channel_->buffered_amount(); }
  bool sendText(const std::string& text) override { return channel_->send_text(text).ok(); }

 private:
  std::shared_ptr<rtc::DataChannel> channel_;
};

}  // namespace

void RemoteSession::mouseMove(double x, double y) {
  lastPointerMs_ = nowMs();
  _sendOn(input_, protocol::to_json(protocol::InputEvent{protocol::input::MouseMove{x, y}}));
}

void RemoteSession::mouseButton(int b, bool down, double x, double y) {
  lastPointerMs_ = nowMs();
  _sendOn(input_, {{"t", "mb"}, {"b", b}, {"down", down}, {"x", x}, {"y", y}});
}

void RemoteSession::click(int b, double x, double y) {
  mouseButton(b, true, x, y);
  mouseButton(b, false, x, y);
}

void RemoteSession::wheel(int dx, int dy) {
  _sendOn(input_, protocol::to_json(protocol::InputEvent{protocol::input::Wheel{dx, dy}}));
}

void RemoteSession::key(int hid, bool down) { _sendOn(input_, {{"t", "key"}, {"hid", hid}, {"down", down}}); }

void RemoteSession::tapKey(int hid) {
  key(hid, true);
  key(hid, false);
}

void RemoteSession::combo(const QList<int>& modifiers, int hid) {
  for (int m : modifiers) key(m, true);
  tapKey(hid);
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) key(*it, false);
}

void RemoteSession::text(const QString& s) {
  if (s.isEmpty()) return;
  _sendOn(input_, protocol::to_json(protocol::InputEvent{protocol::input::Text{s.toStdString()}}));
}

void RemoteSession::releaseAll() { _sendOn(input_, protocol::to_json(protocol::InputEvent{protocol::input::ReleaseAll{}})); }

void RemoteSession::sendClipboard(const QString& s) { _sendOn(clipboard_, protocol::clipboard_message(s.toStdString())); }

void RemoteSession::_onClipboardText(std::string text) {
  // Neither read nor counted against the budget: such a text never reaches the user's clipboard.
  if (!takesFromHost()) return;
  if (text.size() > kMaxClipboardMessage) {
    AppLog::i(QStringLiteral("pano iletisi çok büyük, okunmadı: %1 bayt").arg(text.size()));
    return;
  }
  const std::int64_t now = nowMs();
  if (now - clipWindowStartMs_ >= 1000 || now < clipWindowStartMs_) {
    clipWindowStartMs_ = now;
    clipsInWindow_ = 0;
    clipBytesInWindow_ = 0;
  }
  if (clipsInWindow_ >= kMaxClipboardPerSecond || clipBytesInWindow_ + text.size() > kMaxClipboardBytesPerSecond) {
    // Only the newest text of a burst matters to the user's clipboard: it is held unread and delivered
    // when the window ends, replacing any text held before it.
    clipHeld_ = std::move(text);
    if (!clipTimer_.isActive())
      clipTimer_.start(static_cast<int>(std::max<std::int64_t>(1, clipWindowStartMs_ + 1000 - now)));
    return;
  }
  ++clipsInWindow_;
  clipBytesInWindow_ += text.size();
  // A text held from the window before is older than this one.
  clipHeld_.reset();
  clipTimer_.stop();
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object() || str(*parsed, "t") != QLatin1String("text") || !isText(*parsed, "s")) return;
  emit events(SessionEvent{QStringLiteral("clipboard"), {{QStringLiteral("text"), str(*parsed, "s")}}});
}

void RemoteSession::sendFile(const QString& name, qint64 size, BlockSource source, std::function<void(qint64)> progress,
                             std::function<void(bool)> done) {
  if (!file_) {
    done(false);
    return;
  }
  FileTransfer::send(std::make_shared<RtcFileChannel>(file_), this, FileTransfer::newId(), name, size,
                     std::move(source), std::move(progress), std::move(done));
}

}  // namespace zelk::app
