// The WebRTC peer and its four channels: creating them, the media units handed to the decoder and the
// sound, and the text sent on a channel.
#include "core/session.hpp"

#include <utility>

#include <QtDebug>

#include "core/applog.hpp"
#include "core/audio.hpp"
#include "core/video.hpp"
#include "zelk/protocol.hpp"
#include "zelk/rtc/decoder.hpp"

namespace zelk::app {
namespace {

std::vector<rtc::IceServer> iceServersFrom(const Json& list) {
  std::vector<rtc::IceServer> out;
  if (!list.is_array()) return out;
  for (const Json& e : list) {
    if (!e.is_object()) continue;
    rtc::IceServer s;
    if (auto u = e.find("urls"); u != e.end()) {
      if (u->is_string()) s.urls.push_back(u->get<std::string>());
      else if (u->is_array())
        for (const Json& x : *u)
          if (x.is_string()) s.urls.push_back(x.get<std::string>());
    }
    if (auto p = json::string_member(e, "username")) s.username = *p;
    if (auto p = json::string_member(e, "credential")) s.credential = *p;
    if (!s.urls.empty()) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

void RemoteSession::_createPeer(const Json& iceServers, std::optional<int> udpPort) {
  if (peer_ || disposed_ || tearingDown_) return;
  udpPort_ = udpPort.value_or(Target::kDefaultPort);

  rtc::PeerConfig config;
  config.ice_servers = iceServersFrom(iceServers);
  // The viewer creates the four channels itself: an honest host opens none, so one that does fails the
  // session.
  config.remote_channels = {};
  QPointer<RemoteSession> self(this);
  rtc::PeerHandlers h;
  h.on_local_candidate = [self](rtc::Candidate c) {
    if (!self || c.candidate.empty()) return;
    self->_sendSig({{"type", "candidate"},
                    {"candidate", {{"candidate", c.candidate}, {"sdpMid", c.sdp_mid}, {"sdpMLineIndex", c.sdp_mline_index}}}});
  };
  h.on_state = [self](rtc::PeerState s) {
    if (!self || s != rtc::PeerState::failed) return;
    if (auto cause = self->peer_ ? self->peer_->failure() : std::nullopt) self->failCause_ = QString::fromStdString(cause->chain());
    if (self->state_ == SessionState::connected) self->_fail(QStringLiteral("closed"), true);
    else self->_fail(QStringLiteral("err_failed"));
  };
  h.on_track = [self](rtc::MediaKind kind, rtc::VideoCodec) {
    if (!self) return;
    if (kind == rtc::MediaKind::video) {
      self->videoTrack_ = true;
      self->_attachVideo();
    } else {
      self->audioTrack_ = true;
      if (self->audio_) self->audio_->setEnabled(self->audioOn_);
    }
    self->_notify();
  };
  h.on_media = [self](rtc::EncodedUnit unit) {
    // Until the proof has passed (and again once a later one failed) the host is not yet trusted with
    // the screen or the speakers: what it sends is dropped unread.
    if (!self) return;
    if (!self->takesFromHost()) {
      if (unit.kind == rtc::MediaKind::video) self->videoHeld_ = true;
      return;
    }
    if (unit.kind == rtc::MediaKind::video) {
      if (self->decoder_) self->decoder_->push(std::move(unit));
    } else if (self->audio_) {
      self->audio_->push(std::move(unit.data));
    }
  };
  // A unit dropped before it became one counts toward the refusal of a stream from which nothing
  // decodes when it arrived whole, while the session takes the host's pictures at all.
  h.on_video_lost = [self](bool whole, bool key) {
    if (self && self->takesFromHost() && self->decoder_) self->decoder_->lost(whole, key);
  };
  // The stack's errors go to the log; the one that failed the connection is its end's cause as well.
  h.on_error = [](const Error& e) { AppLog::i(QStringLiteral("webrtc: ") + QString::fromStdString(e.chain())); };
  // The peer reports `failed` next, which fails the session with the connection error.
  h.on_certificate_refused = [](const Error& e) {
    AppLog::i(QStringLiteral("DTLS sertifikası parmak iziyle eşleşmiyor, bağlantı reddedildi: ") +
              QString::fromStdString(e.chain()));
  };
  // The WebRTC layer's threads post here; the mailbox lives as long as the peer holds this function.
  rtc::Executor exec = [mailbox = mailbox_](std::function<void()> fn) {
    QMetaObject::invokeMethod(mailbox.get(), std::move(fn), Qt::QueuedConnection);
  };
  auto created = rtc::Peer::create(std::move(config), std::move(h), std::move(exec));
  if (!created) {
    AppLog::i(QStringLiteral("bağlantı kurulamadı: ") + QString::fromStdString(created.error().chain()));
    _fail(QStringLiteral("err_failed"));
    return;
  }
  peer_ = *created;
  _makeDecoder();
  audio_ = std::make_unique<AudioPlayer>();
  audio_->setEnabled(audioOn_);
  if (auto st = peer_->add_receive_transceivers(); !st) {
    AppLog::i(QStringLiteral("alıcılar eklenemedi: ") + QString::fromStdString(st.error().chain()));
    _fail(QStringLiteral("err_failed"));
    return;
  }
  using Slot = std::pair<const char*, std::shared_ptr<rtc::DataChannel>*>;
  for (auto [label, slot] : {Slot{"control", &control_}, Slot{"input", &input_}, Slot{"clipboard", &clipboard_},
                             Slot{"file", &file_}}) {
    auto ch = peer_->create_data_channel(label);
    if (!ch) {
      _fail(QStringLiteral("err_failed"));
      return;
    }
    *slot = *ch;
  }
  rtc::ChannelHandlers control;
  control.on_open = [self] {
    if (!self) return;
    ++self->hellosSent_;
    self->_sendControl(protocol::to_json(protocol::control::Hello{}));
  };
  control.on_close = [self] {
    if (!self || self->goodbye_ || self->over_) return;
    if (self->state_ == SessionState::connected) {
      self->failCause_ = QStringLiteral("ana bilgisayar kontrol kanalını kapattı");
      self->_fail(QStringLiteral("closed"), true);
    }
    // Refused and then left by the host: the failure stays shown, the connection goes.
    else if (self->state_ == SessionState::failed) self->_endConnection();
    // A channel that closes while the proof is under way (the first or a retry) leaves nothing to wait
    // for: the connect timer may be long gone after a retry.
    else if (self->state_ == SessionState::connecting || self->state_ == SessionState::authenticating)
      self->_fail(QStringLiteral("err_failed"));
  };
  control.on_text = [self](std::string message) {
    if (self) self->_onControlText(message);
  };
  control_->set_handlers(std::move(control));
  rtc::ChannelHandlers clip;
  clip.on_text = [self](std::string message) {
    if (self) self->_onClipboardText(std::move(message));
  };
  clipboard_->set_handlers(std::move(clip));

  peer_->create_offer([self](Result<std::string> offer) {
    if (!self) return;
    if (!offer) {
      AppLog::i(QStringLiteral("teklif oluşturulamadı: ") + QString::fromStdString(offer.error().chain()));
      return;  // the connect timer ends the attempt
    }
    self->_sendSig(protocol::to_json(protocol::signal::Offer{*offer}));
  });
}

void RemoteSession::_makeDecoder() {
  QPointer<RemoteSession> self(this);
  // Both arrive from other threads (the push side or the decoding thread) and are handled here.
  VideoDecodeThread::Events videoEvents;
  videoEvents.keyframe_needed = [mailbox = mailbox_, self] {
    QMetaObject::invokeMethod(mailbox.get(), [self] {
      if (self) self->requestKeyframe();
    }, Qt::QueuedConnection);
  };
  videoEvents.refused = [mailbox = mailbox_, self](const Error& e) {
    // Pictures beyond the limits are one thing; a stream the viewer cannot read or show is another.
    const bool tooLarge = e.message() == rtc::kPictureTooLarge;
    QMetaObject::invokeMethod(mailbox.get(), [self, tooLarge, cause = QString::fromStdString(e.chain())] {
      if (!self) return;
      self->failCause_ = cause;
      self->_fail(tooLarge ? QStringLiteral("err_video_too_large") : QStringLiteral("err_video_unreadable"));
    }, Qt::QueuedConnection);
  };
  decoder_ = std::make_unique<VideoDecodeThread>(renderer_.get(), std::move(videoEvents));
}

void RemoteSession::_holdMedia() {
  if (!peer_) return;
  // What waits or is being decoded stays unseen (a retired thread hands nothing to the renderer); a
  // fresh thread takes the units once the proof passes again.
  VideoDecodeThread::retire(std::move(decoder_));
  _makeDecoder();
  renderer_->setSource(false);
  if (audio_) audio_->setEnabled(false);
}

void RemoteSession::_resumeMedia() {
  if (videoTrack_) renderer_->setSource(true);
  if (audio_ && audioTrack_) audio_->setEnabled(audioOn_);
  // The picture may have started on its own transport before the answer to the proof came: what
  // follows the units dropped meanwhile needs a fresh key frame.
  if (std::exchange(videoHeld_, false)) requestKeyframe();
}

void RemoteSession::_attachVideo() {
  if (!videoTrack_ || disposed_) return;
  const int count = recovery_.reattachments();
  AppLog::i(QStringLiteral("görüntü izi: akış zelk-goruntu, bağlama ") +
            (count == 0 ? QStringLiteral("ilk") : QStringLiteral("yeniden (%1)").arg(count)));
  renderer_->setSource(false);
  renderer_->setSource(true);
}

bool RemoteSession::_sendOn(const std::shared_ptr<rtc::DataChannel>& channel, const Json& object) {
  if (!channel || channel->state() != rtc::ChannelState::open) return false;
  return channel->send_text(json::dump(object)).ok();
}

std::vector<std::uint32_t> RemoteSession::takeDecodeTimes() {
  return decoder_ ? decoder_->takeDecodeTimes() : std::vector<std::uint32_t>{};
}

}  // namespace zelk::app
