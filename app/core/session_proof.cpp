// The password proof: each challenge of the host is answered by a key derivation on a thread of its own,
// one at a time, and only the newest challenge's answer goes out.
#include "core/session.hpp"

#include "core/applog.hpp"
#include "core/auth.hpp"
#include "core/session_impl.hpp"
#include "zelk/base64.hpp"
#include "zelk/protocol.hpp"

namespace zelk::app {

using namespace session_impl;

void RemoteSession::_onChallenge(const Json& m) {
  const std::string* salt64 = json::string_member(m, "salt");
  const std::string* nonce64 = json::string_member(m, "nonce");
  auto iter = number(m, "iter");
  if (!salt64 || !nonce64 || !iter) return;  // not answered: the connect timer ends the attempt
  auto salt = base64::decode(*salt64);
  auto nonce = base64::decode(*nonce64);
  if (!salt || !nonce) return;
  if (*iter < kMinProofIterations || *iter > kMaxProofIterations) {
    AppLog::i(QStringLiteral("doğrulama isteği reddedildi: yineleme sayısı %1").arg(*iter));
    _fail(QStringLiteral("err_failed"));
    return;
  }
  auto description = [](const std::optional<std::string>& sdp) { return QString::fromStdString(sdp.value_or("")); };
  ProofJob job;
  job.seq = challengesSeen_;
  job.offerFp = peer_ ? sdpFingerprint(description(peer_->local_description())) : QString();
  job.answerFp = peer_ ? sdpFingerprint(description(peer_->remote_description())) : QString();
  job.iterations = static_cast<int>(*iter);
  job.nonce = qbytes(*nonce);
  job.salt = qbytes(*salt);
  job.password = password_;
  // The host keeps only its newest challenge, so an older one still waiting is not worth deriving.
  nextProof_ = std::move(job);
  if (!proofRunning_) _deriveNextProof();
}

void RemoteSession::_deriveNextProof() {
  if (!nextProof_ || disposed_) return;
  ProofJob job = std::move(*nextProof_);
  nextProof_.reset();
  proofRunning_ = true;
  // The key derivation takes a noticeable time: it runs on a thread of its own, one at a time, and the
  // answer comes back through the mailbox.
  // The previous derivation has delivered its answer (that is what let this one start): its thread is
  // at its end or gone.
  if (proofThread_) proofThread_->join_until(std::chrono::steady_clock::time_point::max());
  proofThread_.emplace("zelk-proof", [mailbox = mailbox_, self = QPointer<RemoteSession>(this), job = std::move(job)]() {
    QString proof = computeProof(job.answerFp, job.offerFp, job.iterations, job.nonce, job.password, job.salt);
    QMetaObject::invokeMethod(mailbox.get(), [self, proof, seq = job.seq] {
      if (!self) return;
      self->proofRunning_ = false;
      // A newer challenge came meanwhile: this answer would be refused, so only the newest goes out.
      if (seq == self->challengesSeen_ && self->state_ == SessionState::authenticating) {
        const QString name = deviceName();
        self->_sendControl(protocol::to_json(protocol::control::Auth{
            proof.toStdString(), name.isEmpty() ? std::nullopt : std::optional(name.toStdString())}));
        self->provenChallenge_ = seq;
      }
      self->_deriveNextProof();
    }, Qt::QueuedConnection);
  });
}

void RemoteSession::retryAuth(const QString& password) {
  password_ = password;
  // The host has ended the session (its channel is closed or gone): no answer can come. The session
  // does not pass through connecting on its way: a failed one stays failed.
  if (over_ || !control_ || control_->state() == rtc::ChannelState::closing ||
      control_->state() == rtc::ChannelState::closed) {
    if (state_ == SessionState::closed) return;
    state_ = SessionState::failed;
    error_ = QStringLiteral("err_failed");
    errorArgs_.clear();
    endReason_ = QStringLiteral("err_failed: host bağlantıyı kapattı");
    AppLog::i(QStringLiteral("oturum bitti: ") + endReason_);
    if (!over_) _endConnection();
    _notify();
    return;
  }
  if (state_ == SessionState::connected) _leaveConnected();
  state_ = SessionState::connecting;
  error_.reset();
  endReason_.clear();
  _notify();
  // The retry is answered by a new challenge; a proof of the round before does not let the host in.
  provenChallenge_ = 0;
  ++hellosSent_;
  _sendControl(protocol::to_json(protocol::control::Hello{}));
}

}  // namespace zelk::app
