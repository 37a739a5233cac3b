#include "dtls_verify.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>

#include "zelk/cat.hpp"

namespace zelk::rtc {
namespace {

constexpr std::string_view kAttribute = "a=fingerprint:";
// A certificate of a WebRTC peer is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxCertificate = 64 * 1024;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// MD5 and MD2 are names a fingerprint line may carry, but they no longer tie a certificate down.
const EVP_MD* digest_named(std::string_view name) {
  struct Known {
    std::string_view name;
    const EVP_MD* (*md)();
  };
  static const Known known[] = {{"sha-1", EVP_sha1},     {"sha-224", EVP_sha224}, {"sha-256", EVP_sha256},
                                {"sha-384", EVP_sha384}, {"sha-512", EVP_sha512}};
  for (const auto& k : known)
    if (equals_ignoring_case(name, k.name)) return k.md();
  return nullptr;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "AB:CD:…": pairs of hex digits joined by single colons.
std::optional<std::vector<unsigned char>> hex_pairs(std::string_view text) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0;; i += 3) {
    if (i + 2 > text.size()) return std::nullopt;
    int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
    if (i + 2 == text.size()) return out;
    if (text[i + 2] != ':') return std::nullopt;
  }
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

std::unique_ptr<X509, X509Free> parse_certificate(std::string_view text) {
  if (text.empty() || text.size() > kMaxCertificate) return nullptr;
  if (trim(text).starts_with("-----BEGIN")) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                  BIO_free);
    if (!bio) return nullptr;
    return std::unique_ptr<X509, X509Free>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  }
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(text.size())));
  // Bytes after the certificate mean the text is something else.
  if (cert && p != reinterpret_cast<const unsigned char*>(text.data()) + text.size()) return nullptr;
  return cert;
}

}  // namespace

std::vector<std::string> sdp_fingerprints(std::string_view sdp) {
  std::vector<std::string> out;
  while (!sdp.empty()) {
    std::size_t end = sdp.find('\n');
    std::string_view line = trim(sdp.substr(0, end));
    sdp = end == std::string_view::npos ? std::string_view{} : sdp.substr(end + 1);
    if (line.starts_with(kAttribute)) out.emplace_back(trim(line.substr(kAttribute.size())));
  }
  return out;
}

Status certificate_has_fingerprint(std::string_view certificate, std::string_view fingerprint) {
  fingerprint = trim(fingerprint);
  std::size_t gap = fingerprint.find_first_of(" \t");
  if (gap == std::string_view::npos) return Error(cat("fingerprint not understood: \"", fingerprint, "\""));
  std::string_view hash = fingerprint.substr(0, gap);
  const EVP_MD* md = digest_named(hash);
  if (!md) return Error(cat("fingerprint hash not accepted: \"", hash, "\""));
  auto expected = hex_pairs(trim(fingerprint.substr(gap)));
  if (!expected || expected->size() != static_cast<std::size_t>(EVP_MD_get_size(md)))
    return Error(cat("fingerprint not understood: \"", fingerprint, "\""));
  auto cert = parse_certificate(certificate);
  if (!cert) return Error("certificate not readable");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(cert.get(), md, digest, &length) != 1 || length != expected->size())
    return Error("certificate could not be hashed");
  if (CRYPTO_memcmp(digest, expected->data(), length) != 0)
    return Error(cat("certificate is not the one of fingerprint \"", fingerprint, "\""));
  return ok();
}

Status certificate_matches_description(std::string_view certificate, std::string_view sdp) {
  auto lines = sdp_fingerprints(sdp);
  if (lines.empty()) return Error("the description has no fingerprint");
  for (const auto& line : lines)
    if (auto st = certificate_has_fingerprint(certificate, line); !st) return st;
  return ok();
}

}  // namespace zelk::rtc
