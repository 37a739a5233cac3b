#include "https_client/https_client.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "zelk/cat.hpp"
#include "zelk/testing/https_server.hpp"

namespace zelk::https {
namespace {
namespace fs = std::filesystem;

// The folder-serving HTTPS fixture with a CA of its own.
struct Server : zelk::testing::HttpsFolderServer {
  Server() : HttpsFolderServer(HTTPS_FIXTURE) {}
  void put(const std::string& name, const std::string& bytes) {
    std::ofstream(root.path / name, std::ios::binary) << bytes;
  }
};

struct Got {
  Outcome outcome;
  std::string body;
};

Got fetch(const std::string& url, Options options) {
  Got g;
  g.outcome = get(url, options, [&](std::string_view chunk) {
    g.body.append(chunk);
    return true;
  });
  return g;
}

TEST(HttpsClient, TrustsOnlyTheBuiltInRootsAndWhatATestAdds) {
  Server s;
  ASSERT_GT(s.port, 0);
  s.put("file", "hello");
  EXPECT_GT(built_in_root_count(), 50);

  Options with_ca;
  with_ca.extra_ca_file = s.ca_file;
  Got good = fetch(s.url("file"), with_ca);
  EXPECT_TRUE(good.outcome.ok) << good.outcome.reason;
  EXPECT_EQ(good.outcome.status, 200);
  EXPECT_EQ(good.body, "hello");

  // The machine's own trust settings are not consulted, even when they would vouch for the server.
  ::setenv("SSL_CERT_FILE", s.ca_file.c_str(), 1);
  ::setenv("CURL_CA_BUNDLE", s.ca_file.c_str(), 1);
  Got untrusted = fetch(s.url("file"), {});
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("CURL_CA_BUNDLE");
  EXPECT_FALSE(untrusted.outcome.ok);
  EXPECT_FALSE(untrusted.outcome.body_failed);
  EXPECT_EQ(untrusted.outcome.status, 0);
  EXPECT_NE(untrusted.outcome.reason.find("certificate"), std::string::npos) << untrusted.outcome.reason;
  EXPECT_EQ(untrusted.body, "");
}

TEST(HttpsClient, FailuresTellStatusFromBody) {
  Server s;
  ASSERT_GT(s.port, 0);
  s.put("file", std::string(1000, 'x'));
  s.put("cut", std::string(100, 'x'));
  s.put("cut.length", "200");
  s.put("to-http.location", cat("http://127.0.0.1:", s.port, "/file"));
  s.put("to-file.location", s.url("file"));
  Options o;
  o.extra_ca_file = s.ca_file;
  Options capped = o;
  capped.max_body = 999;

  struct Case {
    const char* name;
    std::string url;
    Options options;
    bool ok;
    long status;
    bool body_failed;
  };
  const Case cases[] = {
      {"https redirect followed", s.url("to-file"), o, true, 200, false},
      {"404", s.url("missing"), o, false, 404, false},
      {"redirect to http", s.url("to-http"), o, false, 0, false},
      {"plain http", cat("http://127.0.0.1:", s.port, "/file"), o, false, 0, false},
      {"over the cap", s.url("file"), capped, false, 200, true},
      {"cut body", s.url("cut"), o, false, 200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Got g = fetch(c.url, c.options);
    EXPECT_EQ(g.outcome.ok, c.ok) << g.outcome.reason;
    EXPECT_EQ(g.outcome.status, c.status);
    EXPECT_EQ(g.outcome.body_failed, c.body_failed);
    EXPECT_EQ(g.outcome.over_cap, std::string(c.name) == "over the cap");
    if (!c.ok) {
      EXPECT_FALSE(g.outcome.reason.empty());
    }
  }

  // A sink that refuses stops the transfer as a body failure.
  Outcome refused = get(s.url("file"), o, [](std::string_view) { return false; });
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.body_failed);
}

}  // namespace
}  // namespace zelk::https
