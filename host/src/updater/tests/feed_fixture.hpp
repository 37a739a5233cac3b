#pragma once
// What the update tests need to publish a feed of their own: a signing key, the local HTTPS server with
// one folder a test case, files and digests. Shared by the service's self-update tests and the
// application-update tests (the host's and the desktop app's).
#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>

#include "zelk/base64.hpp"
#include "zelk/crypto.hpp"
#include "zelk/testing/https_server.hpp"

namespace zelk::feed_fixture {

using zelk::testing::TempDir;

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}
inline std::string hex_sha256(const std::string& bytes) {
  return crypto::hex_lower(crypto::sha256(crypto::as_bytes(bytes)));
}

// The test feed's Ed25519 signing key.
struct Signer {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  Signer() = default;
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;
  ~Signer() { EVP_PKEY_free(key); }
  std::string public_b64() const {
    std::uint8_t raw[32];
    size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &n);
    return base64::encode(std::span<const std::uint8_t>(raw, n));
  }
  std::string sign(const std::string& message) const {
    std::uint8_t sig[64];
    size_t n = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return base64::encode(std::span<const std::uint8_t>(sig, n));
  }
};

// Serves a folder; each test case is one first path segment.
struct FolderFeed : zelk::testing::HttpsFolderServer {
  explicit FolderFeed(const char* script) : HttpsFolderServer(script) {}
  // "https://127.0.0.1:PORT/<case>/remote-update", and the folder behind it.
  std::string feed(const std::string& kase) const { return url(kase + "/remote-update"); }
  std::filesystem::path folder(const std::string& kase) const { return root.path / kase / "remote-update"; }
};

}  // namespace zelk::feed_fixture
