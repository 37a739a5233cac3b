#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/auth.hpp"
#include "zelk/base64.hpp"
#include "zelk/json.hpp"

namespace zelk::app {
namespace {

QByteArray b64(const Json& v) {
  auto d = base64::decode(v.get<std::string>());
  EXPECT_TRUE(d);
  return d ? QByteArray(reinterpret_cast<const char*>(d->data()), static_cast<qsizetype>(d->size())) : QByteArray();
}

// The vectors that the host and the browser page check too: the app's proof must equal theirs.
TEST(Auth, SharedProofVectors) {
  std::ifstream in(ZELK_PROOF_VECTORS);
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = json::parse_strict(ss.str());
  ASSERT_TRUE(doc);
  ASSERT_GE((*doc)["vectors"].size(), 5u);
  for (const auto& v : (*doc)["vectors"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    const QString proof = computeProof(QString::fromStdString(v["answer_fingerprint"].get<std::string>()),
                                       QString::fromStdString(v["offer_fingerprint"].get<std::string>()),
                                       (*doc)["iterations"].get<int>(), b64(v["nonce"]),
                                       QString::fromStdString(v["password"].get<std::string>()), b64(v["salt"]));
    EXPECT_EQ(proof.toStdString(), v["proof"].get<std::string>());
  }
}

TEST(Auth, FingerprintsAreTrimmedAndUpperCased) {
  const QByteArray salt(16, 's'), nonce(32, 'n');
  const QString upper = computeProof("SHA-256 AB:CD", "SHA-256 01:EF", 60000, nonce, "parola12", salt);
  EXPECT_EQ(computeProof("  sha-256 ab:cd ", "\tsha-256 01:ef", 60000, nonce, "parola12", salt), upper);
  EXPECT_NE(computeProof("SHA-256 01:EF", "SHA-256 AB:CD", 60000, nonce, "parola12", salt), upper);  // order counts
  // No fingerprint at all still gives a proof (the host then refuses it).
  EXPECT_EQ(base64::decode(computeProof("", "", 60000, nonce, "parola12", salt).toStdString())->size(), 32u);
}

TEST(Auth, SdpFingerprint) {
  EXPECT_EQ(sdpFingerprint("v=0\r\na=fingerprint:sha-256 aa:bb \r\na=fingerprint:sha-256 CC:DD\r\n"), "SHA-256 AA:BB");
  EXPECT_EQ(sdpFingerprint("  a=fingerprint: x y \n"), "X Y");
  EXPECT_EQ(sdpFingerprint("v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"), "");
  EXPECT_EQ(sdpFingerprint(""), "");
}

}  // namespace
}  // namespace zelk::app
