#pragma once
// The viewer's password proof, bound to both DTLS fingerprints of the connection (the same computation
// as the host's and the browser page's, from common/).
#include <QByteArray>
#include <QString>

namespace zelk::app {

// Iteration counts outside this range are not answered: a hostile host must neither make the app spin
// nor talk it out of the work factor.
inline constexpr int kMinProofIterations = 60000;
inline constexpr int kMaxProofIterations = 1000000;

// Base64 of the 32-byte proof. Blocks for the key derivation: call it off the UI thread.
QString computeProof(const QString& answerFingerprint, const QString& offerFingerprint, int iterations,
                     const QByteArray& nonce, const QString& password, const QByteArray& salt);

// The first "a=fingerprint:" value of an SDP, trimmed and upper-cased; empty when there is none.
QString sdpFingerprint(const QString& sdp);

}  // namespace zelk::app
