#include "core/auth.hpp"

#include "zelk/auth_proof.hpp"
#include "zelk/base64.hpp"
#include "zelk/crypto.hpp"
#include "zelk/text.hpp"

namespace zelk::app {
namespace {
std::span<const std::uint8_t> bytes(const QByteArray& b) {
  return {reinterpret_cast<const std::uint8_t*>(b.constData()), static_cast<std::size_t>(b.size())};
}
}  // namespace

QString computeProof(const QString& answerFingerprint, const QString& offerFingerprint, int iterations,
                     const QByteArray& nonce, const QString& password, const QByteArray& salt) {
  const QByteArray pw = password.toUtf8();
  auto key = crypto::pbkdf2_sha256(std::string_view(pw.constData(), pw.size()), bytes(salt),
                                   static_cast<unsigned>(iterations), 32);
  const QByteArray offer = offerFingerprint.toUtf8(), answer = answerFingerprint.toUtf8();
  auto tag = proof::compute(key, bytes(nonce), std::string_view(offer.constData(), offer.size()),
                            std::string_view(answer.constData(), answer.size()));
  return QString::fromStdString(base64::encode(tag));
}

QString sdpFingerprint(const QString& sdp) {
  const QByteArray utf8 = sdp.toUtf8();
  auto fp = proof::sdp_fingerprint(std::string_view(utf8.constData(), utf8.size()));
  if (!fp) return {};
  return QString::fromStdString(proof::normalize_fingerprint(*fp));
}

}  // namespace zelk::app
