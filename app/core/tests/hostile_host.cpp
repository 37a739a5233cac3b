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

#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QPointer>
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

using zelk::Json;
namespace rtc = zelk::rtc;
namespace json = zelk::json;

namespace {

void say(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

// ------------------------------------------------------------------------------------------------
// Bit streams the variants send.

class BitWriter {
 public:
  void bit(unsigned b) {
    cur_ = static_cast<std::uint8_t>((cur_ << 1) | (b & 1));
    if (++n_ == 8) flushByte();
  }
  void bits(std::uint64_t v, int count) {
    for (int i = count - 1; i >= 0; --i) bit(static_cast<unsigned>((v >> i) & 1));
  }
  void ue(std::uint32_t v) {
    const std::uint64_t x = static_cast<std::uint64_t>(v) + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    bits(0, len);
    bits(x, len + 1);
  }
  void se(std::int32_t v) { ue(v <= 0 ? static_cast<std::uint32_t>(-2 * v) : static_cast<std::uint32_t>(2 * v - 1)); }
  // rbsp_trailing_bits
  void trailing() {
    bit(1);
    while (n_ != 0) bit(0);
  }
  void align() {
    while (n_ != 0) bit(0);
  }
  std::vector<std::uint8_t> bytes() const { return out_; }

 private:
  void flushByte() {
    out_.push_back(cur_);
    cur_ = 0;
    n_ = 0;
  }
  std::vector<std::uint8_t> out_;
  std::uint8_t cur_ = 0;
  int n_ = 0;
};

// One Annex B NAL unit with emulation prevention.
void appendNal(std::vector<std::uint8_t>& au, std::uint8_t header, const std::vector<std::uint8_t>& rbsp) {
  au.insert(au.end(), {0, 0, 0, 1, header});
  int zeros = 0;
  for (std::uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      au.push_back(3);
      zeros = 0;
    }
    au.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
}

struct H264Stream {
  int width = 0, height = 0, refs = 1;
  int frameNum = 0;

  int mbs() const { return (width / 16) * (height / 16); }

  // SPS, PPS and an IDR slice that codes a few macroblocks (the decoder conceals the rest).
  std::vector<std::uint8_t> keyframe() {
    std::vector<std::uint8_t> au;
    BitWriter sps;
    sps.bits(66, 8);  // baseline
    sps.bits(0, 8);
    sps.bits(52, 8);  // level 5.2
    sps.ue(0);        // sps id
    sps.ue(4);        // log2_max_frame_num - 4: 8 bits
    sps.ue(2);        // picture order count type 2
    sps.ue(static_cast<std::uint32_t>(refs));
    sps.bit(0);  // no gaps in frame_num
    sps.ue(static_cast<std::uint32_t>(width / 16 - 1));
    sps.ue(static_cast<std::uint32_t>(height / 16 - 1));
    sps.bit(1);  // frame_mbs_only
    sps.bit(1);  // direct_8x8_inference
    sps.bit(0);  // no cropping
    sps.bit(0);  // no VUI
    sps.trailing();
    appendNal(au, 0x67, sps.bytes());
    BitWriter pps;
    pps.ue(0);
    pps.ue(0);
    pps.bit(0);  // CAVLC
    pps.bit(0);
    pps.ue(0);  // one slice group
    pps.ue(0);
    pps.ue(0);
    pps.bit(0);
    pps.bits(0, 2);
    pps.se(0);
    pps.se(0);
    pps.se(0);
    pps.bit(1);  // deblocking control present
    pps.bit(0);
    pps.bit(0);
    pps.trailing();
    appendNal(au, 0x68, pps.bytes());
    BitWriter idr;
    idr.ue(0);  // first_mb_in_slice
    idr.ue(7);  // I, all slices
    idr.ue(0);  // pps id
    idr.bits(0, 8);  // frame_num
    idr.ue(0);       // idr_pic_id
    idr.bit(0);      // no_output_of_prior_pics
    idr.bit(0);      // long_term_reference
    idr.se(0);       // slice_qp_delta
    idr.ue(1);       // deblocking off
    for (int i = 0; i < 4; ++i) {  // I_16x16, DC prediction, no coded coefficients
      idr.ue(3);
      idr.ue(0);
      idr.se(0);
      idr.bit(1);  // coeff_token: no DC coefficients
    }
    idr.trailing();
    appendNal(au, 0x65, idr.bytes());
    frameNum = 1;
    return au;
  }

  // A P picture that skips every macroblock (kept as a reference), followed by `filler` bytes of filler data.
  std::vector<std::uint8_t> skipFrame(std::size_t filler = 0) {
    std::vector<std::uint8_t> au;
    BitWriter p;
    p.ue(0);
    p.ue(5);  // P, all slices
    p.ue(0);
    p.bits(static_cast<std::uint64_t>(frameNum & 0xff), 8);
    p.bit(0);  // num_ref_idx_active_override
    p.bit(0);  // ref_pic_list_modification
    p.bit(0);  // adaptive_ref_pic_marking
    p.se(0);
    p.ue(1);
    p.ue(static_cast<std::uint32_t>(mbs()));  // mb_skip_run
    p.trailing();
    appendNal(au, 0x41, p.bytes());
    if (filler > 0) {
      std::vector<std::uint8_t> f(filler, 0xff);
      f.back() = 0x80;
      au.insert(au.end(), {0, 0, 0, 1, 0x0c});
      au.insert(au.end(), f.begin(), f.end());
    }
    ++frameNum;
    return au;
  }
};

void appendObu(std::vector<std::uint8_t>& tu, int type, const std::vector<std::uint8_t>& payload) {
  tu.push_back(static_cast<std::uint8_t>((type << 3) | 0x02));  // has_size_field
  std::size_t n = payload.size();
  do {
    std::uint8_t b = n & 0x7f;
    n >>= 7;
    if (n) b |= 0x80;
    tu.push_back(b);
  } while (n);
  tu.insert(tu.end(), payload.begin(), payload.end());
}

int tileLog2(int blk, int target) {
  int k = 0;
  while ((blk << k) < target) ++k;
  return k;
}

// An AV1 key frame (reduced still-picture header) whose sequence header declares width x height; the
// tiles carry a byte each.
std::vector<std::uint8_t> av1Keyframe(int width, int height) {
  std::vector<std::uint8_t> tu;
  appendObu(tu, 2, {});  // temporal delimiter
  BitWriter seq;
  seq.bits(0, 3);   // profile 0
  seq.bit(1);       // still_picture
  seq.bit(1);       // reduced_still_picture_header
  seq.bits(31, 5);  // level: no limits
  seq.bits(15, 4);
  seq.bits(15, 4);
  seq.bits(static_cast<std::uint64_t>(width - 1), 16);
  seq.bits(static_cast<std::uint64_t>(height - 1), 16);
  seq.bit(0);  // 64x64 superblocks
  seq.bit(0);
  seq.bit(0);
  seq.bit(0);  // superres
  seq.bit(0);  // cdef
  seq.bit(0);  // restoration
  seq.bit(0);  // 8 bit
  seq.bit(0);  // not monochrome
  seq.bit(0);  // no colour description
  seq.bit(0);  // colour range
  seq.bits(0, 2);
  seq.bit(0);  // separate_uv_delta_q
  seq.bit(0);  // film grain
  seq.trailing();
  appendObu(tu, 1, seq.bytes());

  BitWriter f;
  f.bit(0);  // disable_cdf_update
  f.bit(0);  // allow_screen_content_tools
  f.bit(0);  // render size = frame size
  const int miCols = 2 * ((width + 7) >> 3), miRows = 2 * ((height + 7) >> 3);
  const int sbCols = (miCols + 15) >> 4, sbRows = (miRows + 15) >> 4;
  const int minLog2TileCols = tileLog2(64, sbCols);
  const int maxLog2TileCols = tileLog2(1, std::min(sbCols, 64));
  const int maxLog2TileRows = tileLog2(1, std::min(sbRows, 64));
  const int minLog2Tiles = std::max(minLog2TileCols, tileLog2(2304, sbRows * sbCols));
  f.bit(1);  // uniform tile spacing
  const int colsLog2 = minLog2TileCols;
  if (colsLog2 < maxLog2TileCols) f.bit(0);
  const int rowsLog2 = std::max(minLog2Tiles - colsLog2, 0);
  if (rowsLog2 < maxLog2TileRows) f.bit(0);
  const int tileW = (sbCols + (1 << colsLog2) - 1) >> colsLog2;
  const int tileCols = (sbCols + tileW - 1) / tileW;
  const int tileH = (sbRows + (1 << rowsLog2) - 1) >> rowsLog2;
  const int tileRows = (sbRows + tileH - 1) / tileH;
  if (colsLog2 > 0 || rowsLog2 > 0) {
    f.bits(0, colsLog2 + rowsLog2);  // context_update_tile_id
    f.bits(3, 2);                    // four-byte tile sizes
  }
  f.bits(100, 8);  // base_q_idx
  f.bit(0);
  f.bit(0);
  f.bit(0);  // no delta q
  f.bit(0);  // no quantiser matrix
  f.bit(0);  // no segmentation
  f.bit(0);  // no delta q present
  f.bits(0, 6);
  f.bits(0, 6);  // loop filter levels
  f.bits(0, 3);
  f.bit(0);
  f.bit(0);  // tx_mode_select
  f.bit(0);  // reduced_tx_set
  f.align();
  const int tiles = tileCols * tileRows;
  if (tiles > 1) {
    f.bit(0);  // no tile start and end
    f.align();
  }
  std::vector<std::uint8_t> frame = f.bytes();
  for (int i = 0; i < tiles; ++i) {
    if (i + 1 < tiles) frame.insert(frame.end(), {0, 0, 0, 0});  // tile_size_minus_1 = 0
    frame.push_back(0x5a);
  }
  appendObu(tu, 6, frame);
  return tu;
}

QByteArray noiseJpeg(int w, int h, int quality) {
  QImage img(w, h, QImage::Format_RGB32);
  std::mt19937 rng(7);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.setPixel(x, y, rng());
  QByteArray out;
  QBuffer buf(&out);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "JPEG", quality);
  return out;
}

// A small JPEG whose frame header claims `w` x `h`: its data ends long before the picture does.
QByteArray inflatedJpeg(int w, int h) {
  QByteArray jpeg = noiseJpeg(64, 64, 50);
  for (int i = 2; i + 8 < jpeg.size(); ++i) {
    const auto m = static_cast<std::uint8_t>(jpeg[i + 1]);
    if (static_cast<std::uint8_t>(jpeg[i]) == 0xff && (m == 0xc0 || m == 0xc2)) {
      jpeg[i + 5] = static_cast<char>(h >> 8);
      jpeg[i + 6] = static_cast<char>(h & 0xff);
      jpeg[i + 7] = static_cast<char>(w >> 8);
      jpeg[i + 8] = static_cast<char>(w & 0xff);
      break;
    }
  }
  return jpeg;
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
      say("ready " + variant_);
    } else if (line == "end") {
      endConnection();
      say("ended");
    } else if (line == "close_peer") {
      closePeer();
    }
  }

 private:
  bool is(const char* v) const { return variant_ == v; }

  void endConnection() {
    ++generation_;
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
  }

  // Holds the TCP connection past the viewer's limit for the upgrade, then relays it to the real server.
  void onLateConnection(QTcpSocket* client) {
    say("event late_accepted");
    QPointer<QTcpSocket> c(client);
    QTimer::singleShot(11000, this, [this, c] {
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
      } else if (ch->label() == "clipboard") {
        clipboard_ = ch;
        clipboard_->set_handlers({});
      } else {
        ch->set_handlers({});
        others_.push_back(ch);
      }
    };
    h.on_error = [](const zelk::Error&) {};
    auto created = rtc::Peer::create(config, std::move(h), executor());
    if (!created) {
      say("error peer " + created.error().chain());
      return;
    }
    peer_ = *created;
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
        wsSend({{"type", "answer"}, {"sdp", is("lying_fingerprint") ? lieAboutFingerprint(*a) : *a}});
      });
    });
  }

  void sendControl(const Json& j) {
    if (control_) (void)control_->send_text(json::dump(j));
  }

  void onControl(const std::string& text) {
    auto m = json::parse_strict(text);
    if (!m || !m->is_object()) return;
    const std::string t = m->value("t", "");
    say("event control " + t);
    if (t == "hello") {
      const Json challenge{{"t", "auth_challenge"}, {"salt", "c2FsdHNhbHRzYWx0c2FsdA=="}, {"nonce", "bm9uY2Vub25jZW5vbmNlbg=="},
                           {"iter", is("auth_burst") ? 1000000 : 60000}};
      if (is("auth_burst")) {
        for (int i = 0; i < 400; ++i) sendControl(challenge);
      } else {
        sendControl(challenge);
      }
    } else if (t == "auth") {
      if (is("retry_after_end")) {
        sendControl({{"t", "auth_fail"}, {"retry_after", 0}});
        // The host gives up on this viewer, as a host ends a session it has refused.
        QTimer::singleShot(300, this, [this] {
          closePeer();
          say("event peer_closed");
        });
        return;
      }
      Json wol = Json::array({{{"mac", "00:11:22:33:44:55"}, {"ip", "10.0.0.2"}, {"bcast", "10.0.0.255"}}});
      if (is("long_wol")) {
        wol = Json::array();
        for (int i = 0; i < 250; ++i)
          wol.push_back({{"mac", std::string(200, 'm')}, {"ip", std::string(200, 'i')}, {"bcast", std::string(200, 'b')}});
      }
      const std::string name = is("long_host_name") ? std::string(60000, 'N') : "HOSTILE";
      sendControl({{"t", "auth_ok"},
                   {"host", name},
                   {"monitors", Json::array({{{"index", 0}, {"width", 1280}, {"height", 720}, {"primary", true}, {"name", "m"}}})},
                   {"wol", wol}});
      afterAuth();
    } else if (t == "thumb" && !is("thumb_flood") && !is("thumb_invalid")) {
      static const QByteArray pic = noiseJpeg(160, 90, 60);
      sendControl({{"t", "thumb"}, {"jpg", zelk::base64::encode(std::string_view(pic.constData(), static_cast<std::size_t>(pic.size())))}});
    } else if (t == "ping") {
      sendControl({{"t", "pong"}, {"ts", (*m)["ts"]}});
    }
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

  void writeVideo(const std::vector<std::uint8_t>& au, bool key) {
    if (peer_) (void)peer_->write_video(au, std::chrono::milliseconds(33), key);
  }

  void afterAuth() {
    if (is("h264_huge_refs")) {
      auto s = std::make_shared<H264Stream>(H264Stream{16240, 16240, 16});
      every(100, [this, s](int i) {
        if (i == 0) writeVideo(s->keyframe(), true);
        else writeVideo(s->skipFrame(), false);
        return i < 100;
      });
    } else if (is("av1_65536") || is("av1_16384")) {
      const int side = is("av1_65536") ? 65536 : 16384;
      auto tu = std::make_shared<std::vector<std::uint8_t>>(av1Keyframe(side, side));
      every(100, [this, tu](int i) {
        writeVideo(*tu, true);
        return i < 100;
      });
    } else if (is("endless_fu")) {
      // Fragments of one IDR unit that never ends: start, then middles only. Each goes out as a packet
      // of its own (a unit smaller than the path's packet size is not fragmented again).
      every(5, [this](int i) {
        for (int k = 0; k < 40; ++k) {
          std::vector<std::uint8_t> au{0, 0, 0, 1, 0x7c, static_cast<std::uint8_t>(i == 0 && k == 0 ? 0x85 : 0x05)};
          au.resize(au.size() + 1100, 0x55);
          writeVideo(au, false);
        }
        return i < 1600;
      });
    } else if (is("decode_flood")) {
      auto s = std::make_shared<H264Stream>(H264Stream{4096, 2304, 1});
      every(5, [this, s](int i) {
        if (i == 0) writeVideo(s->keyframe(), true);
        else writeVideo(s->skipFrame(150 * 1000), false);
        return i < 2000;
      });
    } else if (is("thumb_flood")) {
      const QByteArray pic = noiseJpeg(210, 118, 97);
      const std::string b64 = zelk::base64::encode(std::string_view(pic.constData(), static_cast<std::size_t>(pic.size())));
      say("event thumb_bytes " + std::to_string(pic.size()));
      every(4, [this, b64](int i) {
        if (control_ && control_->buffered_amount() < (2u << 20)) sendControl({{"t", "thumb"}, {"jpg", b64}});
        return i < 1250;
      });
    } else if (is("thumb_invalid")) {
      const QByteArray pic = inflatedJpeg(7000, 7000);
      const std::string b64 = zelk::base64::encode(std::string_view(pic.constData(), static_cast<std::size_t>(pic.size())));
      every(200, [this, b64](int i) {
        sendControl({{"t", "thumb"}, {"jpg", b64}});
        return i < 15;
      });
    } else if (is("clipboard_flood")) {
      const std::string msg = json::dump(Json{{"t", "text"}, {"s", std::string(200 * 1000, 'k')}});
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
  std::vector<rtc::Candidate> early_;  // the viewer's candidates that came before its offer was applied
};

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
