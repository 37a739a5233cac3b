#include "zelk/auth_proof.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "zelk/base64.hpp"
#include "zelk/json.hpp"

namespace zelk::proof {
namespace {

TEST(AuthProof, SharedVectors) {
  std::ifstream in(ZELK_PROOF_VECTORS);
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = json::parse_strict(ss.str());
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["label"], std::string(kDomainLabel));
  ASSERT_GE((*doc)["vectors"].size(), 5u);
  for (const auto& v : (*doc)["vectors"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    auto salt = base64::decode(v["salt"].get<std::string>());
    auto nonce = base64::decode(v["nonce"].get<std::string>());
    ASSERT_TRUE(salt && nonce);
    auto key = password_key(v["password"].get<std::string>(), *salt);
    EXPECT_EQ(base64::encode(key), v["key"]);
    auto p = compute(key, *nonce, v["offer_fingerprint"].get<std::string>(), v["answer_fingerprint"].get<std::string>());
    EXPECT_EQ(base64::encode(p), v["proof"]);
  }
}

TEST(AuthProof, FirstFingerprintLineWins) {
  const char* sdp =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\na=fingerprint:sha-256 AA:BB \r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
      "a=fingerprint:sha-256 CC:DD\r\n";
  EXPECT_EQ(sdp_fingerprint(sdp), "sha-256 AA:BB");
  EXPECT_EQ(sdp_fingerprint("  a=fingerprint:  x y  \n"), "x y");
  EXPECT_EQ(sdp_fingerprint("a=fingerprint:"), "");  // 14 bytes exactly: an empty value
  EXPECT_EQ(sdp_fingerprint("A=fingerprint:x\na=fingerprin:x"), std::nullopt);
}

}  // namespace
}  // namespace zelk::proof
