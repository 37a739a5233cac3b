#pragma once
// One viewer connection from the app to one remote host: by ID through the signalling server, or by
// address in direct mode. An observable state object (`changed`) that owns its WebSocket, its WebRTC peer
// with the four data channels, the decoding thread, the sound and the renderer.
//
// Its member functions are implemented by role across session*.cpp (listed in session_impl.hpp).
//
// Threads: every method is called on the thread the session lives on (the UI thread); the WebSocket, the
// WebRTC layer (through a queued call), the timers and the proof computation deliver their results there.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include "zelk/thread.hpp"
#include "core/session_stats.hpp"
#include "core/settings.hpp"
#include "core/target.hpp"
#include "zelk/json.hpp"
#include "zelk/rtc/peer.hpp"

class QWebSocket;

namespace zelk::app {

class AudioPlayer;
class VideoDecodeThread;
class VideoRenderer;

enum class SessionState { connecting, authenticating, connected, failed, closed };
QString toString(SessionState state);  // "SessionState.connected", ...

struct MonitorInfo {
  int index = 0;
  int width = 0;
  int height = 0;
  bool primary = false;
  // Nothing when index, width or height is not a number, or a present name is not text.
  static std::optional<MonitorInfo> fromJson(const Json& value);
};

// A one-shot notice to the session's screen: "clipboard" {text}, "file_sent" {name},
// "file_failed" {reason}, "sas_unavailable".
struct SessionEvent {
  QString kind;
  QMap<QString, QString> args;
};

class RemoteSession : public QObject {
  Q_OBJECT
 public:
  RemoteSession(QString password, Quality quality, QString serverUrl, Target target, QObject* parent = nullptr);
  ~RemoteSession() override;

  // This computer's name for the host's user; empty when unknown or "localhost".
  static QString deviceName();
  // ws://host:port/ws of a direct target, an IPv6 host in brackets.
  static QUrl directUrl(const Target& target);
  // The host candidate a direct target adds after the answer: only for address literals.
  static std::optional<std::string> directHostCandidate(const Target& target, int udpPort);

  void start();
  // Says goodbye and tears the connection down; `done` runs when everything is released. The bye is
  // given until the host answers it by closing the control channel (or the connection goes), at most
  // kGoodbyeLimit, to reach it; the peer's close then closes the channels before its teardown.
  void close(std::function<void()> done = {});
  static constexpr std::chrono::milliseconds kGoodbyeLimit{1500};
  // Final release; the owner deletes the session afterwards.
  void dispose();
  // For an app that ends: runs the event loop until every session whose close has begun is disposed,
  // or until `limit` has passed (a stuck one must not hold the exit up). True when none is left.
  static bool finishClosing(std::chrono::milliseconds limit);

  // --- control channel ---
  // Asks the host for a new challenge on the same connection; fails at once (err_failed) when the host has
  // closed the control channel.
  void retryAuth(const QString& password);
  void setQuality(Quality quality);
  void setMonitor(int index);
  void setAudio(bool on);
  void requestKeyframe();
  void ctrlAltDel();
  // Completes with the host's answer, or false when not connected, superseded or unanswered in 5 s.
  void wake(const QString& mac, const std::optional<QString>& bcast, std::function<void(bool)> done);
  // While connected, asks for one thumbnail and completes when it came or after 1.5 s.
  void captureThumb(std::function<void()> done);

  // --- input, clipboard, files ---
  void mouseMove(double x, double y);
  void mouseButton(int b, bool down, double x, double y);
  void click(int b, double x, double y);
  void wheel(int dx, int dy);
  void key(int hid, bool down);
  void tapKey(int hid);
  void combo(const QList<int>& modifiers, int hid);
  void text(const QString& s);
  void releaseAll();
  void sendClipboard(const QString& text);
  using BlockSource = std::function<std::optional<QByteArray>()>;  // see FileTransfer
  // Completes with true when the whole file went out and file_end was sent (FileTransfer).
  void sendFile(const QString& name, qint64 size, BlockSource source, std::function<void(qint64)> progress,
                std::function<void(bool)> done);

  // --- state read by the screens ---
  const Target& target() const { return target_; }
  const QString& serverUrl() const { return serverUrl_; }
  Quality quality() const { return quality_; }
  SessionState state() const { return state_; }
  const std::optional<QString>& error() const { return error_; }
  const QMap<QString, QString>& errorArgs() const { return errorArgs_; }
  // Why the session ended, as the app log has it: the error's key, then what caused it when known (the
  // connection's last error, the refused stream's). Empty while it has not ended.
  const QString& endReason() const { return endReason_; }
  const QString& hostName() const { return hostName_; }
  const QList<MonitorInfo>& monitors() const { return monitors_; }
  int monitor() const { return monitor_; }
  int videoWidth() const { return videoWidth_; }
  int videoHeight() const { return videoHeight_; }
  bool waitingApproval() const { return waitingApproval_; }
  // The one rule for everything a host hands the user (picture, sound, clipboard, thumbnails, the cursor,
  // monitors, notices): taken only while connected, that is with its proof passed and no newer challenge
  // pending. Whatever comes before the proof, while the viewer proves or after a failed proof is dropped.
  bool takesFromHost() const { return state_ == SessionState::connected; }
  const SessionStats& stats() const { return stats_; }
  VideoRenderer* renderer() const { return renderer_.get(); }
  bool audioOn() const { return audioOn_; }
  void setAudioOn(bool on) { audioOn_ = on; }  // before start, from the app's setting
  const QList<QMap<QString, QString>>& hostAdapters() const { return hostAdapters_; }

  std::function<void(const QByteArray&)> onThumb;
  std::function<void(double, double)> onCursor;

  // Decode times in microseconds since the last call (benchmarks).
  std::vector<std::uint32_t> takeDecodeTimes();

 signals:
  void changed();
  // The session's one-shot notices to its screen, one SessionEvent each; a notice raised while nothing
  // is connected is lost.
  void events(const zelk::app::SessionEvent& event);

 private:
  friend struct SessionProbe;  // tests

  // The object, failure, close and release (session.cpp).
  void _notify();
  void _fail(const QString& key, bool closed = false);
  void _cancelTimers();
  // The connection is over (failed, closed or torn down): the goodbye when it can still be said, then
  // the peer goes at once, whatever the screen still shows.
  void _endConnection();
  // After a "bye" went out (`byeSent`): waits until the host has closed the control channel, the
  // connection has gone or kGoodbyeLimit has passed; then releases the peer and runs `then`. Without a
  // bye sent, it does that at once.
  void _goodbye(bool byeSent, std::function<void()> then);
  void _finishGoodbye();
  // Lets the decoding thread, the sound and the peer go; the peer's close completes in the background.
  void _releasePeer();
  void _teardown(std::function<void()> done);
  // Signalling (session_signal.cpp).
  void _onWsMessage(const QString& text);
  bool _admitSignalFrame(qint64 bytes);
  void _dropSocket(bool graceful);
  QString _connectError() const;
  void _onSignal(const Json& data);
  void _sendSig(const Json& object);
  void _wsSend(const Json& object);
  void _addDirectHostCandidate();
  // The peer and its channels (session_peer.cpp).
  void _createPeer(const Json& iceServers, std::optional<int> udpPort = std::nullopt);
  void _makeDecoder();
  // Leaving and entering the authenticated state: no picture or sound while the proof has not passed.
  void _holdMedia();
  // Leaving the connected state: the media is held, and what the host was asked for and has not answered
  // yet is given up, so its late answer is not taken even once a later proof passes.
  void _leaveConnected();
  void _resumeMedia();
  void _attachVideo();
  bool _sendOn(const std::shared_ptr<rtc::DataChannel>& channel, const Json& object);
  bool _sendControl(const Json& object) { return _sendOn(control_, object); }
  // Control messages (session_control.cpp) and the password proof (session_proof.cpp).
  void _onControlText(const std::string& text);
  void _onControl(const Json& message);
  void _setMonitors(const Json& value);
  void _startThumbs();
  void _completeThumb();
  void _askThumb();
  void _onChallenge(const Json& message);
  void _deriveNextProof();
  // The host's clipboard (session_channels.cpp).
  void _onClipboardText(std::string text);
  // The one-second tick (session_tick.cpp).
  void _startStats();
  void _tick();
  void _applyStats(Json reports);
  void _recoverVideo();

  Target target_;
  QString serverUrl_;
  Quality quality_;
  QString password_;
  SessionState state_ = SessionState::connecting;
  std::optional<QString> error_;
  QMap<QString, QString> errorArgs_;
  QString endReason_;
  QString failCause_;  // what caused the failure `_fail` is about to make, for its log line
  // The viewer ended the session (`close`): the end is logged then, and the connection's own end that
  // the goodbye brings about (the host closing its side, the transport erring as it goes) is not its cause.
  bool closedHere_ = false;
  QString hostName_;
  QList<MonitorInfo> monitors_;
  int monitor_ = 0;
  int videoWidth_ = 0;
  int videoHeight_ = 0;
  bool waitingApproval_ = false;
  SessionStats stats_;
  std::unique_ptr<VideoRenderer> renderer_;
  bool audioOn_ = true;
  QList<QMap<QString, QString>> hostAdapters_;

  std::optional<QString> sid_;
  int udpPort_ = Target::kDefaultPort;
  QWebSocket* ws_ = nullptr;
  QTimer readyTimer_;
  // Frames and bytes of the signalling socket in the current one-second window.
  qint64 frameWindowStartMs_ = 0;
  int framesInWindow_ = 0;
  qint64 bytesInWindow_ = 0;
  std::shared_ptr<rtc::Peer> peer_;
  std::shared_ptr<rtc::DataChannel> control_, input_, clipboard_, file_;
  std::vector<rtc::Candidate> pendingCandidates_;
  bool answered_ = false;
  bool videoTrack_ = false;
  bool audioTrack_ = false;
  std::unique_ptr<VideoDecodeThread> decoder_;
  bool videoHeld_ = false;  // video units came while not authenticated and were dropped
  std::unique_ptr<AudioPlayer> audio_;
  QTimer connectTimer_;
  QTimer statsTimer_;
  QTimer thumbTimer_;
  QTimer thumbFirstTimer_;
  bool disposed_ = false;
  bool tearingDown_ = false;
  // Set by a failure (not an auth_fail, after which a retry may follow) and by teardown: nothing the
  // host still sends moves the state again.
  bool over_ = false;
  bool goodbye_ = false;  // a goodbye is under way
  QTimer goodbyeTimer_;
  qint64 goodbyeStartMs_ = 0;
  std::vector<std::function<void()>> afterGoodbye_;
  bool peerClosing_ = false;
  std::vector<std::function<void()>> afterPeerClosed_;
  std::function<void(bool)> pendingWake_;
  // One key derivation at a time: the challenge being derived and the newest one waiting behind it.
  struct ProofJob {
    std::uint64_t seq = 0;
    QString answerFp, offerFp;
    int iterations = 0;
    QByteArray nonce, salt;
    QString password;
  };
  bool proofRunning_ = false;
  std::optional<WorkerThread> proofThread_;
  std::uint64_t challengesSeen_ = 0;  // also the sequence number of the newest challenge
  // The challenge whose proof went out last and is not yet answered (0: none): the only moment the
  // host's auth_ok is believed is while this is the newest challenge.
  std::uint64_t provenChallenge_ = 0;
  std::uint64_t hellosSent_ = 0;
  std::optional<ProofJob> nextProof_;
  std::vector<std::function<void()>> pendingThumb_;
  int thumbsAsked_ = 0;  // requests sent and not yet answered
  // Clipboard messages and bytes in the current one-second window, and the newest text over its budget.
  qint64 clipWindowStartMs_ = 0;
  int clipsInWindow_ = 0;
  std::size_t clipBytesInWindow_ = 0;
  std::optional<std::string> clipHeld_;
  QTimer clipTimer_;
  std::int64_t lastPointerMs_ = 0;
  RateCounter rate_;
  VideoRecovery recovery_;
  std::int64_t fpsFrames_ = 0;
  std::int64_t fpsTimeMs_ = 0;
  // Functions queued from the WebRTC layer's threads land on this object; it outlives the session for as
  // long as the peer may still post (see the executor in _createPeer).
  std::shared_ptr<QObject> mailbox_;
};

}  // namespace zelk::app

Q_DECLARE_METATYPE(zelk::app::SessionEvent)
