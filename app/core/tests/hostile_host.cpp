// A scripted direct-mode host for the viewer's hostile-host test: it speaks the viewer protocol over the
// project's WebRTC layer (as the answerer) and a WebSocket of its own, honestly except in the one thing
// the current variant changes.
//
//   zelk_hostile_host            prints "port <n>" once it listens on 127.0.0.1
//   stdin:  "variant <name>"     the behaviour of the next connection; answered with "ready <name>"
//   stdout: "event <what> ..."   what the host saw (offer, auth, ws_closed <code>, peer_closed, ...)
//
// It ends with its parent (parent-death signal) and when stdin closes.
#include <sys/prctl.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QPointer>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include "zelk/base64.hpp"
#include "zelk/json.hpp"
#include "zelk/rtc/peer.hpp"
#include "zelk/rtc/runtime.hpp"
#include "hostile_foreign.hpp"
#include "hostile_streams.hpp"
#include "support/lossy_relay.hpp"

using zelk::Json;
namespace rtc = zelk::rtc;
namespace json = zelk::json;
using namespace zelk::hostile;

namespace {

void say(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

std::string lieAboutFingerprint(std::string sdp) {
  for (std::size_t at = sdp.find("a=fingerprint:"); at != std::string::npos; at = sdp.find("a=fingerprint:", at + 1)) {
    const std::size_t space = sdp.find(' ', at), end = sdp.find("\r\n", at);
    if (space == std::string::npos || end == std::string::npos || space > end) continue;
    // Same algorithm and length, other bytes: a certificate this host does not have.
    for (std::size_t i = space + 1; i < end; ++i)
      if (sdp[i] != ':') sdp[i] = sdp[i] == 'A' ? 'B' : 'A';
  }
  return sdp;
}

// ------------------------------------------------------------------------------------------------

class Host : public QObject {
 public:
  Host() {
    if (!server_.listen(QHostAddress::LocalHost, 0) || !late_.listen(QHostAddress::LocalHost, 0)) {
      say("error listen");
      std::exit(1);
    }
    connect(&server_, &QWebSocketServer::newConnection, this, [this] { onConnection(server_.nextPendingConnection()); });
    connect(&late_, &QTcpServer::newConnection, this, [this] { onLateConnection(late_.nextPendingConnection()); });
    say("port " + std::to_string(server_.serverPort()) + " " + std::to_string(late_.serverPort()));
  }

  void command(const std::string& line) {
    if (line.rfind("variant ", 0) == 0) {
      endConnection();
      variant_ = line.substr(8);
      auths_ = 0;
      keyDecoded_ = false;
      thumbTrap_ = Trap::none;
      say("ready " + variant_);
    } else if (line == "end") {
      endConnection();
      say("ended");
    } else if (line == "close_peer") {
      closePeer();
    } else if (line == "key_decoded") {
      keyDecoded_ = true;
    } else if (line == "second_answer") {
      sendSecondAnswer();
    }
  }

 private:
  bool is(const char* v) const { return variant_ == v; }
  static long long clockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }

  void endConnection() {
    ++generation_;
    onPing_ = nullptr;
    streaming_.stop();
    streaming_.disconnect();
    if (ws_) {
      ws_->disconnect(this);
      ws_->abort();
      ws_->deleteLater();
      ws_ = nullptr;
    }
    closePeer();
  }

  void closePeer() {
    offerApplied_ = false;
    early_.clear();
    control_.reset();
    clipboard_.reset();
    if (auto p = std::exchange(peer_, nullptr)) p->close([p]() mutable { p.reset(); });
    relay_.reset();
  }

  // Holds the TCP connection past the viewer's limit for the upgrade (10 s), then relays it to the real
  // server. Five seconds past it: the viewer's timer is a coarse one and a loaded machine delays its event
  // loop, so a relay only a second after the limit could reach the viewer before its timer fired.
  void onLateConnection(QTcpSocket* client) {
    say("event late_accepted");
    QPointer<QTcpSocket> c(client);
    QTimer::singleShot(15000, this, [this, c] {
      if (!c || c->state() != QAbstractSocket::ConnectedState) {
        say("event late_gone");
        return;
      }
      auto* up = new QTcpSocket(c);
      connect(up, &QTcpSocket::connected, c, [c, up] { up->write(c->readAll()); });
      connect(c, &QTcpSocket::readyRead, up, [c, up] {
        if (up->state() == QAbstractSocket::ConnectedState) up->write(c->readAll());
      });
      connect(up, &QTcpSocket::readyRead, c, [c, up] { c->write(up->readAll()); });
      connect(c, &QTcpSocket::disconnected, up, [up] { up->disconnectFromHost(); });
      connect(up, &QTcpSocket::disconnected, c, [c] { c->disconnectFromHost(); });
      up->connectToHost(QHostAddress::LocalHost, server_.serverPort());
      say("event late_relayed");
    });
  }

  void wsSend(const Json& j) {
    if (ws_) ws_->sendTextMessage(QString::fromStdString(json::dump(j)));
  }

  void onConnection(QWebSocket* ws) {
    if (ws_) {
      ws->abort();
      ws->deleteLater();
      return;
    }
    ws_ = ws;
    say("event ws_open");
    connect(ws_, &QWebSocket::textMessageReceived, this, [this](const QString& t) { onWsText(t.toStdString()); });
    // A close frame from the viewer makes the socket close itself (aboutToClose); a connection that just
    // drops does not, and Qt then reports the default code, so the code alone cannot tell them apart.
    auto framed = std::make_shared<bool>(false);
    connect(ws_, &QWebSocket::aboutToClose, this, [framed] { *framed = true; });
    connect(ws_, &QWebSocket::disconnected, this, [this, ws, framed] {
      say("event ws_closed " + (*framed ? std::to_string(static_cast<int>(ws->closeCode())) : std::string("1006")));
      if (ws_ == ws) {
        ws_->deleteLater();
        ws_ = nullptr;
      }
    });
    const std::string name = is("long_host_name") ? std::string(60000, 'N') : "HOSTILE";
    wsSend({{"type", "hello"}, {"host", name}, {"udp_port", 9}, {"version", "1.0.3"}});
    if (is("hello_flood")) {
      floodFrames([this](int) { wsSend({{"type", "hello"}, {"host", "HOSTILE"}, {"udp_port", 9}}); }, 200000, 0);
    } else if (is("binary_flood")) {
      const QByteArray chunk(64 * 1024, 'b');
      floodFrames([this, chunk](int) { ws_->sendBinaryMessage(chunk); }, 4000, 64 * 1024);
    } else if (is("huge_frames")) {
      // Frames just under the viewer's per-frame limit, a gigabyte in all.
      const QString big = QString::fromStdString(json::dump(Json{{"type", "noise"}, {"pad", std::string(1000 * 1000, 'x')}}));
      floodFrames([this, big](int) { ws_->sendTextMessage(big); }, 1000, 1000 * 1000);
    }
  }

  // Sends `count` frames as fast as the socket takes them, without piling them up in this process.
  void floodFrames(std::function<void(int)> one, int count, int frameBytes) {
    auto sent = std::make_shared<int>(0);
    const int gen = generation_;
    auto pump = std::make_shared<std::function<void()>>();
    *pump = [this, one, count, frameBytes, sent, gen, pump] {
      if (gen != generation_ || !ws_) return;
      const int burst = frameBytes > 0 ? std::max(1, (4 << 20) / frameBytes) : 2000;
      for (int i = 0; i < burst && *sent < count && ws_; ++i) one((*sent)++);
      if (*sent >= count) {
        say("event flood_done " + std::to_string(*sent));
        return;
      }
      QTimer::singleShot(ws_ && ws_->bytesToWrite() > (8 << 20) ? 20 : 0, this, *pump);
    };
    QTimer::singleShot(0, this, *pump);
  }

  void onWsText(const std::string& text) {
    auto m = json::parse_strict(text);
    if (!m || !m->is_object()) return;
    const std::string type = m->value("type", "");
    if (type == "offer" && m->contains("sdp") && (*m)["sdp"].is_string()) {
      say("event offer");
      answer((*m)["sdp"].get<std::string>());
    } else if (type == "candidate" && peer_) {
      auto c = m->find("candidate");
      if (c == m->end() || !c->is_object()) return;
      rtc::Candidate cand;
      cand.candidate = c->value("candidate", "");
      cand.sdp_mid = c->value("sdpMid", "");
      if (auto i = c->find("sdpMLineIndex"); i != c->end() && i->is_number_unsigned()) cand.sdp_mline_index = i->get<std::uint32_t>();
      if (std::getenv("HOSTILE_DEBUG")) say("debug remote " + cand.candidate);
      if (relay_) {
        auto through = relay_->viewer_candidate(cand.candidate);
        if (!through) return;
        cand.candidate = *through;
      }
      if (offerApplied_) (void)peer_->add_remote_candidate(cand);
      else early_.push_back(std::move(cand));
    }
  }

  rtc::Executor executor() {
    QPointer<Host> self(this);
    return [self](std::function<void()> fn) {
      if (self) QMetaObject::invokeMethod(self.data(), std::move(fn), Qt::QueuedConnection);
    };
  }

  void answer(const std::string& offer) {
    const int gen = generation_;
    rtc::PeerConfig config;
    rtc::PeerHandlers h;
    h.on_local_candidate = [this, gen](rtc::Candidate c) {
      if (gen != generation_ || c.candidate.empty()) return;
      if (std::getenv("HOSTILE_DEBUG")) say("debug local " + c.candidate);
      if (relay_) {
        auto through = relay_->host_candidate(c.candidate);
        if (!through) return;
        c.candidate = *through;
      }
      wsSend({{"type", "candidate"}, {"candidate", {{"candidate", c.candidate}, {"sdpMid", c.sdp_mid}, {"sdpMLineIndex", c.sdp_mline_index}}}});
    };
    h.on_state = [this, gen](rtc::PeerState s) {
      if (gen != generation_) return;
      say("event peer_state " + std::string(rtc::to_string(s)));
    };
    h.on_data_channel = [this, gen](std::shared_ptr<rtc::DataChannel> ch) {
      if (gen != generation_) return;
      if (ch->label() == "control") {
        control_ = ch;
        rtc::ChannelHandlers ch_h;
        ch_h.on_text = [this, gen](std::string t) {
          if (gen == generation_) onControl(t);
        };
        ch_h.on_close = [gen, this] {
          if (gen == generation_) say("event control_closed");
        };
        control_->set_handlers(std::move(ch_h));
        if (is("many_channels")) openManyChannels();
      } else if (ch->label() == "clipboard") {
        clipboard_ = ch;
        clipboard_->set_handlers({});
      } else {
        ch->set_handlers({});
        others_.push_back(ch);
      }
    };
    h.on_keyframe_request = [this, gen] {
      if (gen != generation_) return;
      say("event pli");
      if (is("keyframe_pace")) say("event request rtcp " + std::to_string(clockMs()));
      keyWanted_ = true;
    };
    h.on_error = [](const zelk::Error&) {};
    // The media path loses some of this host's packets: the viewer's receive chain sees gaps.
    if (is("keyframe_pace") || is("lossy_honest") || gapped() || is("junk_repairs") || decodeRelay() || is("ssrc_lossy_20"))
      relay_ = std::make_unique<zelk::rtc::test::LossyRelay>();
    auto created = rtc::Peer::create(config, std::move(h), executor());
    if (!created) {
      say("error peer " + created.error().chain());
      return;
    }
    peer_ = *created;
#ifdef ZELK_TEST_HOOKS
    // A NAL unit that begins "ZK" after a slice header byte leaves in a packet whose first byte is the
    // one that follows: a NAL unit type no payloader sends, or a random one.
    if (is("nal_types_24_31") || is("junk_repairs"))
      peer_->test_rewrite_video_payloads([](std::span<std::uint8_t> payload) {
        if (payload.size() > 3 && payload[0] == 0x61 && payload[1] == 'Z' && payload[2] == 'K') payload[0] = payload[3] & 0x7f;
      });
#endif
    const bool av1 = variant_.rfind("av1_", 0) == 0;
    (void)peer_->add_video_track(av1 ? rtc::VideoCodec::av1 : rtc::VideoCodec::h264);

    if (is("candidate_flood")) {
      // Candidates before any answer, each far larger than a real one.
      const std::string pad(60 * 1000, 'c');
      floodFrames([this, pad](int i) {
        wsSend({{"type", "candidate"},
                {"candidate", {{"candidate", "candidate:" + std::to_string(i) + " 1 udp 1 10.0.0.1 9 typ host " + pad}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}}});
      }, 5000, 60 * 1000);
      return;  // never answers
    }
    peer_->set_remote_description(rtc::SdpType::offer, offer, [this, gen](zelk::Status st) {
      if (gen != generation_ || !peer_) return;
      if (!st) {
        say("error offer " + st.error().chain());
        return;
      }
      offerApplied_ = true;
      for (const auto& c : std::exchange(early_, {})) (void)peer_->add_remote_candidate(c);
      peer_->create_answer([this, gen](zelk::Result<std::string> a) {
        if (gen != generation_ || !a) return;
        // This sender keeps what it sent and sends it again when asked, as the real host does; a lossy
        // row's path loses that as well, so the viewer sees a sender that does not retransmit, and each
        // loss leaves a unit incomplete whatever the pace of the repairs on a loaded machine. The repairs
        // of junk do come, as junk.
        if (relay_ && !is("junk_repairs")) {
          static const QRegularExpression repair(QStringLiteral("^a=rtpmap:(\\d+) rtx/"), QRegularExpression::MultilineOption);
          for (auto m = repair.globalMatch(QString::fromStdString(*a)); m.hasNext();) {
            relay_->lose_all_of(static_cast<std::uint8_t>(m.next().captured(1).toUInt()));
            say("event repairs_lost");
          }
        }
        if (std::getenv("HOSTILE_DEBUG")) say("debug answer " + QString::fromStdString(*a).replace("\r\n", " | ").toStdString());
        wsSend({{"type", "answer"}, {"sdp", is("lying_fingerprint") ? lieAboutFingerprint(*a) : answerStreams(*a)}});
      });
    });
  }

  // Before any proof: channels of its own toward the viewer, which should take none, among them a second
  // "control" and "file".
  void openManyChannels() {
    constexpr int kExtra = 300;
    std::vector<std::string> labels;
    for (int i = 0; i < kExtra; ++i) labels.push_back("extra-" + std::to_string(i));
    labels.insert(labels.end(), {"control", "file"});
    for (const auto& label : labels) {
      auto ch = peer_->create_data_channel(label);
      if (!ch) {
        say("error channel " + ch.error().chain());
        return;
      }
      (*ch)->set_handlers({});
      others_.push_back(*ch);
    }
    say("event extra_opened " + std::to_string(labels.size()));
  }

  void sendControl(const Json& j) {
    if (control_) (void)control_->send_text(json::dump(j));
  }

  void onControl(const std::string& text) {
    auto m = json::parse_strict(text);
    if (!m || !m->is_object()) return;
    const std::string t = m->value("t", "");
    say("event control " + t);
    if (t == "keyframe" && is("keyframe_pace")) say("event request control " + std::to_string(clockMs()));
    if (t == "bye" && is("viewer_close")) {
      // As the real host does: the session ends on the viewer's bye, and its connection with it.
      closePeer();
      say("event bye_answered");
      return;
    }
    if (t == "hello") {
      const Json challenge{{"t", "auth_challenge"}, {"salt", "c2FsdHNhbHRzYWx0c2FsdA=="}, {"nonce", "bm9uY2Vub25jZW5vbmNlbg=="},
                           {"iter", is("auth_burst") || is("auth_ok_while_proving") ? 1000000 : 60000}};
      if (is("clipboard_unproven") && auths_ == 0) {
        // Texts before the challenge, then while the viewer works out its proof.
        whenClipboardOpen([this, challenge] {
          sendClips("before_challenge");
          sendControl(challenge);
          sendClips("while_proving");
        });
        return;
      }
      if (is("auth_burst")) {
        for (int i = 0; i < 400; ++i) sendControl(challenge);
      } else if (is("auth_ok_unasked")) {
        // Let in without a challenge.
        unprovenAuthOk();
      } else if (is("auth_ok_while_proving")) {
        // Let in right behind the challenge, whose key derivation takes the viewer a while.
        sendControl(challenge);
        unprovenAuthOk();
      } else {
        sendControl(challenge);
      }
    } else if (t == "auth" && is("auth_ok_rechallenged")) {
      // The proof is answered by a second challenge and, at once, by auth_ok: before the proof for it.
      sendControl({{"t", "auth_challenge"}, {"salt", "c2FsdHNhbHRzYWx0c2FsdA=="}, {"nonce", "bm9uY2Vub25jZW5vbmNlbg=="}, {"iter", 60000}});
      unprovenAuthOk();
    } else if (t == "auth" && variant_.rfind("auth_ok_", 0) == 0) {
      // A proof after the unasked auth_ok is not answered.
    } else if (t == "auth" && is("clipboard_unproven") && ++auths_ == 1) {
      // The first proof is refused, and the host's clipboard keeps coming; the retry is let in.
      sendControl({{"t", "auth_fail"}, {"retry_after", 0}});
      sendClips("after_fail");
    } else if (t == "auth" && thumbTrap_ == Trap::sprung) {
      // The viewer proved itself again: once it has taken this answer it is connected, and then the
      // picture it asked for before comes.
      thumbTrap_ = Trap::late;
      sendControl({{"t", "auth_ok"}, {"host", "HOSTILE"}});
    } else if (t == "quality" && is("clipboard_unproven") && auths_ > 1) {
      sendClips("connected", 1);
    } else if (t == "quality" && thumbTrap_ == Trap::late) {
      // The late answer, then a picture size that tells the test both have been read.
      thumbTrap_ = Trap::done;
      sendThumb();
      sendControl({{"t", "video"}, {"w", 160}, {"h", 90}, {"monitor", 0}});
      say("event late_thumb_sent");
    } else if (t == "thumb" && (is("thumb_after_challenge") || is("thumb_after_auth_fail"))) {
      // The first request the viewer makes is answered only after its proof was called in question.
      if (thumbTrap_ != Trap::none) return;
      thumbTrap_ = Trap::sprung;
      if (is("thumb_after_challenge")) {
        sendControl({{"t", "auth_challenge"}, {"salt", "c2FsdHNhbHRzYWx0c2FsdA=="}, {"nonce", "bm9uY2Vub25jZW5vbmNlbg=="}, {"iter", 60000}});
      } else {
        sendControl({{"t", "auth_fail"}, {"retry_after", 0}});
      }
      sendThumb();
      say("event thumb_trapped");
    } else if (t == "auth") {
      // The answer to the second challenge is refused; the retry that follows is let in again.
      if (is("rechallenge_after_ok") && ++auths_ > 1) {
        if (auths_ == 2) {
          sendControl({{"t", "auth_fail"}, {"retry_after", 0}});
          say("event auth_fail_sent");
        } else {
          sendControl({{"t", "auth_ok"}, {"host", "HOSTILE"}});
          say("event auth_ok_again");
        }
        return;
      }
      if (is("retry_after_end")) {
        sendControl({{"t", "auth_fail"}, {"retry_after", 0}});
        // The host gives up on this viewer, as a host ends a session it has refused.
        QTimer::singleShot(300, this, [this] {
          for (const auto& ch : others_) ch->close();
          if (clipboard_) clipboard_->close();
          if (control_) control_->close();
        });
        QTimer::singleShot(800, this, [this] {
          closePeer();
          say("event peer_closed");
        });
        return;
      }
      Json wol = Json::array({{{"mac", "00:11:22:33:44:55"}, {"ip", "10.0.0.2"}, {"bcast", "10.0.0.255"}}});
      if (is("long_wol")) {
        wol = Json::array();
        for (int i = 0; i < 90; ++i)
          wol.push_back({{"mac", std::string(200, 'm')}, {"ip", std::string(200, 'i')}, {"bcast", std::string(200, 'b')}});
      }
      const std::string name = is("long_host_name") ? std::string(60000, 'N') : "HOSTILE";
      sendControl({{"t", "auth_ok"},
                   {"host", name},
                   {"monitors", Json::array({{{"index", 0}, {"width", 1280}, {"height", 720}, {"primary", true}, {"name", "m"}}})},
                   {"wol", wol}});
      afterAuth();
    } else if (t == "thumb" && is("thumb_invalid")) {
      // The viewer takes pictures only in answer to its requests: this is the one that reaches it.
      static const QByteArray pic = inflatedJpeg(5500, 5500);
      sendControl({{"t", "thumb"}, {"jpg", zelk::base64::encode(std::string_view(pic.constData(), static_cast<std::size_t>(pic.size())))}});
    } else if (t == "thumb" && !is("thumb_flood")) {
      static const QByteArray pic = noiseJpeg(160, 90, 60);
      sendControl({{"t", "thumb"}, {"jpg", zelk::base64::encode(std::string_view(pic.constData(), static_cast<std::size_t>(pic.size())))}});
    } else if (t == "keyframe" && (variant_.rfind("h264_8192_refs3", 0) == 0 || is("decode_flood") || is("lossy_honest") ||
                                   decodeAnswersKeyRequests() || is("ssrc_lossy_20") || laysStreams())) {
      keyWanted_ = true;
    } else if (t == "ping") {
      sendControl({{"t", "pong"}, {"ts", (*m)["ts"]}});
      if (auto start = std::exchange(onPing_, nullptr)) start();
    }
  }

  // auth_ok with monitors, then what a connected viewer takes: clipboard texts, a picture size, a stream.
  void unprovenAuthOk() {
    sendControl({{"t", "auth_ok"},
                 {"host", "HOSTILE"},
                 {"monitors", Json::array({{{"index", 0}, {"width", 1280}, {"height", 720}, {"primary", true}, {"name", "m"}}})}});
    sendControl({{"t", "video"}, {"w", 320}, {"h", 240}, {"monitor", 0}});
    whenClipboardOpen([this] { sendClips("unproven"); });
    auto s = std::make_shared<H264Stream>(H264Stream{.width = 320, .height = 240});
    every(33, [this, s](int i) {
      writeVideo(i % 30 == 0 ? s->key() : s->skip(), i % 30 == 0);
      return i < 300;
    });
  }

  void sendThumb() {
    static const QByteArray pic = noiseJpeg(160, 90, 60);
    sendControl({{"t", "thumb"}, {"jpg", zelk::base64::encode(std::string_view(pic.constData(), static_cast<std::size_t>(pic.size())))}});
  }

  // Clipboard texts named after the moment they are sent ("AFTER-FAIL-2"); tells how many went out.
  void sendClips(const std::string& moment, int count = 3) {
    int sent = 0;
    std::string name = moment;
    for (char& c : name) c = c == '_' ? '-' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (int i = 0; i < count; ++i)
      if (clipboard_ && clipboard_->send_text(json::dump(Json{{"t", "text"}, {"s", name + "-" + std::to_string(i)}})).ok()) ++sent;
    say("event clips " + moment + " " + std::to_string(sent));
  }

  // Runs `fn` once the viewer's clipboard channel is open here (it may come after its hello).
  void whenClipboardOpen(std::function<void()> fn) {
    const int gen = generation_;
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [this, gen, fn, poll] {
      if (gen != generation_) return;
      if (clipboard_ && clipboard_->state() == rtc::ChannelState::open) fn();
      else QTimer::singleShot(10, this, *poll);
    };
    (*poll)();
  }

  // Calls `step(i)` every `ms` milliseconds until it returns false or the connection ends.
  void every(int ms, std::function<bool(int)> step) {
    const int gen = generation_;
    auto i = std::make_shared<int>(0);
    streaming_.disconnect();
    connect(&streaming_, &QTimer::timeout, this, [this, gen, i, step] {
      if (gen != generation_ || !step((*i)++)) streaming_.stop();
    });
    streaming_.start(ms);
  }

  // 1000 to 5000 random bytes, none of them zero, so no start code hides in them.
  static std::vector<std::uint8_t> junk(std::mt19937& rng) {
    std::vector<std::uint8_t> bytes(1000 + rng() % 4000);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(1 + rng() % 255);
    return bytes;
  }
  // One slice NAL unit (`header`) of junk.
  static std::vector<std::uint8_t> junkSlice(std::mt19937& rng, std::uint8_t header) {
    std::vector<std::uint8_t> au{0, 0, 0, 1, header};
    const auto bytes = junk(rng);
    au.insert(au.end(), bytes.begin(), bytes.end());
    return au;
  }

  // The rows whose units the path cuts a packet out of: once, in each unit, or in each of a flood of them.
  bool gapped() const { return is("h264_p_junk_gap") || is("h264_p_junk_gap_each") || is("h264_gap_flood"); }

  void loseUnitStarts(std::uint64_t units) {
    if (auto pt = peer_ ? peer_->negotiated_payload_type(rtc::MediaKind::video) : zelk::Result<std::uint8_t>(zelk::Error("no peer"));
        pt && relay_)
      relay_->lose_unit_starts(*pt, units);
  }

  // Junk of two packets or more, so a unit that loses its first still arrives: three to five, or for a
  // flood exactly two.
  static std::vector<std::uint8_t> longJunkSlice(std::mt19937& rng, bool flood) {
    std::vector<std::uint8_t> au = junkSlice(rng, 0x41);
    au.resize(flood ? 1500 : std::max<std::size_t>(au.size(), 3500), 0x5a);
    return au;
  }

  void writeVideo(const std::vector<std::uint8_t>& au, bool key) {
    if (peer_) (void)peer_->write_video(au, std::chrono::milliseconds(33), key);
  }

  // The H.264 streams whose sequence declares more than the viewer shows; the decoder conceals all but
  // a few macroblocks of the key frame.
  std::optional<H264Stream> declaredH264() const {
    if (is("h264_huge_refs")) return H264Stream{.width = 16240, .height = 16240, .refs = 16, .coded_macroblocks = 4};
    // 384 MiB a picture, five of them alive at once.
    if (is("h264_444_14bit"))
      return H264Stream{.width = 8192, .height = 8192, .refs = 3, .chroma_format_idc = 3, .bit_depth_luma = 14,
                        .bit_depth_chroma = 14, .coded_macroblocks = 4};
    // Within the memory bound in its references, far past it with the 16 pictures its VUI lets the
    // decoder hold back for reordering: 54 MiB a picture.
    if (is("h264_reorder_16"))
      return H264Stream{.width = 6144, .height = 6144, .refs = 3, .coded_macroblocks = 4, .num_reorder_frames = 16,
                        .max_dec_frame_buffering = 3};
    // Within the memory bound, in a format the viewer cannot show.
    if (is("h264_422_10bit"))
      return H264Stream{.width = 4096, .height = 2160, .refs = 3, .chroma_format_idc = 2, .bit_depth_luma = 10,
                        .bit_depth_chroma = 10, .coded_macroblocks = 4};
    return std::nullopt;
  }

  // The variants of what the video carries, each file a concern of its own. Each play function starts
  // its variant's stream and says whether the variant was one of its own.
  // In hostile_host_media.hpp: sizes and formats past the viewer's bounds, junk, losses and floods.
  bool playMediaVariant();
  // In hostile_host_video.hpp: pictures frozen or built on partial ones, unreadable parameter sets.
  bool decodeRelay() const;
  bool decodeAnswersKeyRequests() const;
  bool playDecodeVariant();
  // In hostile_host_foreign.hpp: streams beside the video track's, named in the answer or nowhere, and
  // the layouts an answer gives the streams it names.
  std::optional<Layout> answerLayout() const;
  bool laysStreams() const;
  void sendSecondAnswer();
  std::string answerStreams(const std::string& answer);
  void sendForeign(const std::vector<ForeignStream::Packet>& packets);
  bool foreignStreams();

  void afterAuth() {
    if (playDecodeVariant() || foreignStreams() || playMediaVariant()) {
      // one of the variants of what the video carries, declared above
    } else if (is("rechallenge_after_ok")) {
      // An honest small stream with a key frame a second; the challenge comes again once it plays.
      auto s = std::make_shared<H264Stream>(H264Stream{.width = 320, .height = 240});
      every(33, [this, s](int i) {
        writeVideo(i % 30 == 0 ? s->key() : s->skip(), i % 30 == 0);
        if (i == 60) {
          sendControl({{"t", "auth_challenge"}, {"salt", "c2FsdHNhbHRzYWx0c2FsdA=="}, {"nonce", "bm9uY2Vub25jZW5vbmNlbg=="}, {"iter", 60000}});
          say("event rechallenged");
        }
        return i < 6000;
      });
    } else if (is("host_ends")) {
      // The host ends the session by closing its channels and then its connection, as it does after a bye.
      QTimer::singleShot(1000, this, [this] {
        for (const auto& ch : others_) ch->close();
        if (clipboard_) clipboard_->close();
        if (control_) control_->close();
        say("event channels_closed");
      });
    } else if (is("thumb_flood")) {
      const QByteArray pic = noiseJpeg(230, 130, 97);
      const std::string b64 = zelk::base64::encode(std::string_view(pic.constData(), static_cast<std::size_t>(pic.size())));
      say("event thumb_bytes " + std::to_string(pic.size()));
      every(4, [this, b64](int i) {
        if (control_ && control_->buffered_amount() < (2u << 20)) sendControl({{"t", "thumb"}, {"jpg", b64}});
        return i < 1250;
      });
    } else if (is("thumb_invalid")) {
      // As large as the image reader's allocation limit lets through: about a second to decode.
      const QByteArray pic = inflatedJpeg(5500, 5500);
      const std::string b64 = zelk::base64::encode(std::string_view(pic.constData(), static_cast<std::size_t>(pic.size())));
      every(200, [this, b64](int i) {
        sendControl({{"t", "thumb"}, {"jpg", b64}});
        return i < 8;
      });
    } else if (is("clipboard_flood")) {
      const std::string msg = json::dump(Json{{"t", "text"}, {"s", std::string(60 * 1000, 'k')}});
      every(2, [this, msg](int i) {
        for (int k = 0; k < 4 && clipboard_ && clipboard_->buffered_amount() < (4u << 20); ++k) (void)clipboard_->send_text(msg);
        return i < 2500;
      });
    } else if (is("tcp_close")) {
      QTimer::singleShot(500, this, [this] {
        if (ws_) ws_->abort();
        say("event tcp_closed");
      });
    }
  }

  QWebSocketServer server_{"hostile", QWebSocketServer::NonSecureMode};
  QTcpServer late_;
  QWebSocket* ws_ = nullptr;
  std::shared_ptr<rtc::Peer> peer_;
  std::shared_ptr<rtc::DataChannel> control_, clipboard_;
  std::vector<std::shared_ptr<rtc::DataChannel>> others_;
  std::string variant_ = "honest";
  int generation_ = 0;
  QTimer streaming_;
  bool offerApplied_ = false;
  bool keyWanted_ = false;  // a picture-loss indication came in
  bool keyDecoded_ = false;  // the test saw the viewer decode a key frame
  std::function<void()> onPing_;  // what starts at the viewer's next ping
  std::unique_ptr<zelk::rtc::test::LossyRelay> relay_;  // between this host and the viewer, for some variants
  int auths_ = 0;  // proofs this connection's viewer sent
  // The thumbnail variants: the first request is answered after the proof was called in question
  // (sprung), and again once the viewer has proved itself anew (late).
  enum class Trap { none, sprung, late, done };
  Trap thumbTrap_ = Trap::none;
  std::vector<rtc::Candidate> early_;  // the viewer's candidates that came before its offer was applied
  std::vector<std::uint32_t> namedForeign_;  // the streams the answer names besides the video track's
  std::string secondAnswer_;  // answer_refused_second: the answer sent again on the test's word
};

#include "hostile_host_foreign.hpp"
#include "hostile_host_media.hpp"
#include "hostile_host_video.hpp"

}  // namespace

int main(int argc, char** argv) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1) return 1;
  QCoreApplication app(argc, argv);
  if (auto st = rtc::initialize(); !st) {
    say("error runtime " + st.error().chain());
    return 1;
  }
  Host host;
  QSocketNotifier in(STDIN_FILENO, QSocketNotifier::Read);
  std::string pending;
  QObject::connect(&in, &QSocketNotifier::activated, [&] {
    char buf[4096];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      QCoreApplication::exit(0);
      return;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      host.command(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  });
  return app.exec();
}
