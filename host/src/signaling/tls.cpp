#include "signaling/tls.hpp"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "zelk/cat.hpp"

namespace zelk::signaling {

extern const std::string_view kBuiltInRootsPem;
extern const int kBuiltInRootsCount;

namespace {

namespace ssl = boost::asio::ssl;

#ifdef ZELK_TEST_HOOKS
std::mutex g_test_roots_mutex;
std::vector<std::string> g_test_roots;
#endif

// Adds every certificate of a PEM text to the store; returns how many were added.
int add_pem(X509_STORE* store, std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return 0;
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the text reads as a "no start line" error
  return added;
}

}  // namespace

int built_in_root_count() { return kBuiltInRootsCount; }

Result<ssl::context> make_tls_context() {
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  ctx.set_verify_mode(ssl::verify_peer);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
  if (add_pem(store, kBuiltInRootsPem) == 0) return Error("yerleşik kök sertifikalar okunamadı");
#ifdef ZELK_TEST_HOOKS
  std::lock_guard lock(g_test_roots_mutex);
  for (const auto& pem : g_test_roots) add_pem(store, pem);
  // A whole host started by a test reaches its throw-away server through this file; a named file that
  // adds nothing fails the connection, so a broken set-up shows as such and not as an untrusted server.
  if (const char* file = std::getenv("ZELK_TEST_SIGNAL_CA_FILE"); file != nullptr && *file != '\0') {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream pem;
    pem << in.rdbuf();
    if (add_pem(store, pem.str()) == 0) return Error(cat("test kök sertifikası okunamadı: ", file));
  }
#endif
  return ctx;
}

#ifdef ZELK_TEST_HOOKS
void add_trusted_root_for_tests(std::string pem) {
  std::lock_guard lock(g_test_roots_mutex);
  g_test_roots.push_back(std::move(pem));
}
void clear_trusted_roots_for_tests() {
  std::lock_guard lock(g_test_roots_mutex);
  g_test_roots.clear();
}
#endif

}  // namespace zelk::signaling
