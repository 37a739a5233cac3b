// The DTLS certificate against a description's fingerprints. The expected fingerprints were taken
// with the openssl command line ("openssl x509 -noout -fingerprint -sha256"), not with the code under test.
#include "dtls_verify.hpp"

#include <gtest/gtest.h>

#include "zelk/base64.hpp"

namespace zelk::rtc {
namespace {

const char* const kCertificate = R"(-----BEGIN CERTIFICATE-----
MIIBgDCCASWgAwIBAgIUJEPTBmOy2Iuiu5i/hVK2WF8/oBAwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJemVsay10ZXN0MCAXDTI2MTIxNTA0MDgwOVoYDzIxMjYxMTIx
MDQwODA5WjAUMRIwEAYDVQQDDAl6ZWxrLXRlc3QwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAAT6BvJP5BaHIodi7TPILIIqTlr8h5mqoPg8dur/83BUOGaQLm+p9jpW
y0+ZviVHcFcQeBP/XlAuTV5u6OlbNB/to1MwUTAdBgNVHQ4EFgQUPg/FJKaG0cvL
vfICnoTQAwxs4YMwHwYDVR0jBBgwFoAUPg/FJKaG0cvLvfICnoTQAwxs4YMwDwYD
VR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNJADBGAiEAtMxKuAg9I7NGRGA8HXuM
3a1jKhOw5yVMnsFKiVkgXLYCIQCKDKZAUrgJxtUjeryLTDJJ+iIq6mh3yDEfe7fW
itgNTw==
-----END CERTIFICATE-----
)";
const char* const kDerBase64 = "MIIBgDCCASWgAwIBAgIUJEPTBmOy2Iuiu5i/hVK2WF8/oBAwCgYIKoZIzj0EAwIwFDESMBAGA1UEAwwJemVsay10ZXN0MCAXDTI2MTIxNTA0MDgwOVoYDzIxMjYxMTIxMDQwODA5WjAUMRIwEAYDVQQDDAl6ZWxrLXRlc3QwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAAT6BvJP5BaHIodi7TPILIIqTlr8h5mqoPg8dur/83BUOGaQLm+p9jpWy0+ZviVHcFcQeBP/XlAuTV5u6OlbNB/to1MwUTAdBgNVHQ4EFgQUPg/FJKaG0cvLvfICnoTQAwxs4YMwHwYDVR0jBBgwFoAUPg/FJKaG0cvLvfICnoTQAwxs4YMwDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNJADBGAiEAtMxKuAg9I7NGRGA8HXuM3a1jKhOw5yVMnsFKiVkgXLYCIQCKDKZAUrgJxtUjeryLTDJJ+iIq6mh3yDEfe7fWitgNTw==";

const char* const kSha1 = "78:CC:BD:8B:D3:6D:11:9C:8D:AF:C3:3F:2E:89:25:97:60:40:F8:4C";
const char* const kSha224 = "8F:8E:0F:DA:E2:72:3E:91:0D:48:7D:D1:9A:B9:55:32:D4:FE:50:FB:5E:56:14:CD:41:D5:79:88";
const char* const kSha256 =
    "EF:39:16:2D:B0:05:16:EE:B4:8A:34:D8:16:3E:BD:D9:2C:CB:9A:FC:22:95:44:ED:FA:73:E0:74:A5:66:42:F6";
const char* const kSha384 =
    "45:97:35:50:4F:82:DD:FF:46:AE:77:11:2B:87:0D:0A:7C:C4:D7:41:27:E5:95:6F:06:62:24:79:B2:8C:A2:C1:82:D7:C0:C6:CD:EB:"
    "F4:BE:5F:C0:89:F9:02:87:B9:EC";
const char* const kSha512 =
    "04:D9:92:CF:E8:FF:43:09:3F:9A:87:20:1C:E6:6D:AB:1B:28:80:6B:85:3B:35:2F:21:CD:B4:64:CF:C8:B2:8B:D0:B4:36:DA:60:D4:"
    "57:A9:B1:7B:83:D2:DA:C5:28:48:A9:1C:03:02:5F:03:8D:E4:95:F1:15:54:6A:D1:65:F8";
const char* const kMd5 = "B8:32:11:C0:47:DF:8A:9E:60:62:2F:2A:F5:ED:29:66";
// Another certificate's: what a party in the middle would present.
const char* const kOtherSha256 =
    "9D:0E:DA:12:27:9C:DC:99:13:B5:80:B7:38:B0:9F:3B:3F:BE:70:ED:93:12:6C:95:9C:A0:BA:F2:90:A6:D8:B4";

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(DtlsVerify, CertificateAgainstOneFingerprint) {
  const std::string sha256 = kSha256;
  std::string one_bit_off = sha256;
  one_bit_off.back() = '7';
  struct Case {
    std::string fingerprint;
    bool match;
  } cases[] = {
      {"sha-256 " + sha256, true},
      {"SHA-256 " + lower(sha256), true},
      {"  sha-256\t" + sha256 + "  ", true},
      {std::string("sha-1 ") + kSha1, true},
      {std::string("sha-224 ") + kSha224, true},
      {std::string("sha-384 ") + kSha384, true},
      {std::string("sha-512 ") + kSha512, true},
      {"sha-256 " + one_bit_off, false},
      {std::string("sha-256 ") + kOtherSha256, false},
      // A digest of the right certificate under the wrong name, or of the wrong length.
      {"sha-384 " + sha256, false},
      {std::string("sha-256 ") + kSha1, false},
      {"sha-256 " + sha256.substr(0, sha256.size() - 3), false},
      {"sha-256 " + sha256 + ":00", false},
      // Weak or unknown hashes, and texts that are no fingerprint.
      {std::string("md5 ") + kMd5, false},
      {"sha-3 " + sha256, false},
      {sha256, false},
      {"sha-256", false},
      {"", false},
      {"sha-256 " + sha256.substr(0, 2) + sha256.substr(3), false},  // a colon missing
      {"sha-256 " + sha256.substr(0, sha256.size() - 1) + "G", false},
      {"sha-256 :" + sha256.substr(0, sha256.size() - 3), false},
      {"sha-256 " + sha256.substr(0, 5) + "::" + sha256.substr(6), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fingerprint);
    EXPECT_EQ(certificate_has_fingerprint(kCertificate, c.fingerprint).ok(), c.match);
  }
  // The DER form is the same certificate.
  auto der = base64::decode(kDerBase64);
  ASSERT_TRUE(der);
  std::string der_text(der->begin(), der->end());
  EXPECT_TRUE(certificate_has_fingerprint(der_text, "sha-256 " + sha256).ok());
  EXPECT_FALSE(certificate_has_fingerprint(der_text + "x", "sha-256 " + sha256).ok());
  // No certificate, or no readable one, matches nothing.
  for (std::string bad : {std::string(), std::string("not a certificate"),
                          std::string(kCertificate).substr(0, 200), der_text.substr(0, der_text.size() / 2)})
    EXPECT_FALSE(certificate_has_fingerprint(bad, "sha-256 " + sha256).ok());
}

TEST(DtlsVerify, EveryFingerprintLineOfTheDescriptionMustNameTheCertificate) {
  const std::string good = std::string("a=fingerprint:sha-256 ") + kSha256;
  const std::string other = std::string("a=fingerprint:sha-256 ") + kOtherSha256;
  const std::string head = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n";
  const std::string video = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n";
  const std::string data = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n";
  struct Case {
    const char* what;
    std::string sdp;
    bool match;
  } cases[] = {
      {"session level", head + good + "\r\n" + video + data, true},
      {"each media section", head + video + good + "\r\n" + data + good + "\r\n", true},
      {"two hashes of one certificate", head + good + "\r\n" + std::string("a=fingerprint:sha-1 ") + kSha1 + "\r\n" + video, true},
      {"line feeds only, blanks around", "v=0\n  " + good + " \nm=video 9 UDP/TLS/RTP/SAVPF 96\n", true},
      {"another certificate", head + video + other + "\r\n" + data + other + "\r\n", false},
      {"the first section true, the second not", head + video + good + "\r\n" + data + other + "\r\n", false},
      {"the first section not, the second true", head + video + other + "\r\n" + data + good + "\r\n", false},
      {"session level true, a section not", head + good + "\r\n" + video + other + "\r\n", false},
      {"no fingerprint", head + video + data, false},
      {"an unreadable fingerprint", head + "a=fingerprint:sha-256 zz\r\n" + video, false},
      {"the attribute name in another case", head + "a=Fingerprint:sha-256 " + kSha256 + "\r\n" + video, false},
      {"empty text", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(certificate_matches_description(kCertificate, c.sdp).ok(), c.match);
  }
  EXPECT_EQ(sdp_fingerprints(head + good + "\r\n" + video + other + "\r\n"),
            (std::vector<std::string>{std::string("sha-256 ") + kSha256, std::string("sha-256 ") + kOtherSha256}));
}

}  // namespace
}  // namespace zelk::rtc
