#include "zelk/crypto.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace zelk::crypto {
namespace {

TEST(Crypto, KnownAnswers) {
  EXPECT_EQ(hex_lower(sha256(as_bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2
  EXPECT_EQ(hex_lower(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // RFC 7914 section 11 (PBKDF2-HMAC-SHA256, 1 iteration)
  EXPECT_EQ(hex_lower(pbkdf2_sha256("passwd", as_bytes("salt"), 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  Sha256 inc;
  inc.update(as_bytes("a"));
  inc.update(as_bytes("bc"));
  EXPECT_EQ(inc.finish(), sha256(as_bytes("abc")));
}

TEST(Crypto, Ed25519AcceptsOnlyTheSignedMessage) {
  // RFC 8032 section 7.1, test 2
  auto unhex = [](std::string_view h) {
    Bytes b;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return b;
  };
  auto pk = std::optional(unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"));
  auto sig = std::optional(unhex(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
      "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"));
  const std::uint8_t msg[] = {0x72};
  EXPECT_TRUE(ed25519_verify(*pk, msg, *sig));
  const std::uint8_t other[] = {0x73};
  EXPECT_FALSE(ed25519_verify(*pk, other, *sig));
  EXPECT_FALSE(ed25519_verify(std::span(*pk).first(31), msg, *sig));
}

TEST(Crypto, ConstantTimeEqualComparesLengthAndContent) {
  EXPECT_TRUE(constant_time_equal(std::string_view("abc"), std::string_view("abc")));
  EXPECT_FALSE(constant_time_equal(std::string_view("abc"), std::string_view("abd")));
  EXPECT_FALSE(constant_time_equal(std::string_view("abc"), std::string_view("abcd")));
  EXPECT_TRUE(constant_time_equal(std::string_view(""), std::string_view("")));
}

}  // namespace
}  // namespace zelk::crypto
