#include "https_client/https_client.hpp"

#include <curl/curl.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace zelk::signaling {
// Generated from the public roots of Debian's ca-certificates (signaling/embed_roots.cmake).
extern const std::string_view kBuiltInRootsPem;
extern const int kBuiltInRootsCount;
}  // namespace zelk::signaling

namespace zelk::https {
namespace {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const Sink* sink;
  bool refused = false;
};

size_t on_body(char* ptr, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!(*t->sink)(std::string_view(ptr, n))) {
    t->refused = true;
    return 0;  // fails the transfer
  }
  return n;
}

std::string roots_for(const Options& options) {
  std::string pem(signaling::kBuiltInRootsPem);
#ifdef ZELK_TEST_HOOKS
  if (!options.extra_ca_file.empty()) {
    std::ifstream in(options.extra_ca_file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    pem += "\n";
    pem += text.str();
  }
#else
  (void)options;
#endif
  return pem;
}

}  // namespace

int built_in_root_count() { return signaling::kBuiltInRootsCount; }

Outcome get(const std::string& url, const Options& options, const Sink& sink) {
  init_curl_once();
  Outcome out;
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    out.reason = "curl_easy_init failed";
    return out;
  }
  CURL* c = curl.get();
  char detail[CURL_ERROR_SIZE] = {};
  Transfer transfer{&sink};
  std::string roots = roots_for(options);
  curl_blob blob{roots.data(), roots.size(), CURL_BLOB_NOCOPY};

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, options.timeout_seconds);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // HTTPS only, redirects included: the certificate check is what vouches for the sender.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Only the compiled-in roots: the machine's bundle and folder also hold what an administrator added.
  curl_easy_setopt(c, CURLOPT_CAINFO, static_cast<char*>(nullptr));
  curl_easy_setopt(c, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  if (options.max_body > 0)
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  // Error statuses are told apart from the body's failures: their body is never handed on.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);

  const CURLcode code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  if (code == CURLE_OK) {
    out.ok = true;
    return out;
  }
  out.over_cap = code == CURLE_FILESIZE_EXCEEDED;
  out.reason = detail[0] != '\0' ? std::string(detail) : std::string(curl_easy_strerror(code));
  if (code == CURLE_OPERATION_TIMEDOUT) {
    out.body_failed = false;
  } else if (code == CURLE_FILESIZE_EXCEEDED || code == CURLE_WRITE_ERROR || transfer.refused) {
    out.body_failed = true;
  } else {
    out.body_failed = code != CURLE_HTTP_RETURNED_ERROR && out.status >= 200 && out.status < 300;
  }
  if (code != CURLE_HTTP_RETURNED_ERROR && !(out.status >= 200 && out.status < 300)) out.status = 0;
  return out;
}

}  // namespace zelk::https
