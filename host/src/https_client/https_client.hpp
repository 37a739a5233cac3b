#pragma once
// The one HTTPS client of the host's downloads (codec library, self-update, application updates):
// libcurl with https only (redirects too), peer and host-name checks always on against the public roots
// compiled into the program, and one time limit for the whole request.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zelk::https {

struct Options {
  long timeout_seconds = 120;  // the whole request, body included
  std::uint64_t max_body = 0;  // 0: no cap
  // Test builds only: one more trusted root (a PEM file) beside the built-in ones; ignored otherwise.
  std::string extra_ca_file;
};

struct Outcome {
  bool ok = false;
  long status = 0;           // the last response's status; 0 when none arrived
  bool body_failed = false;  // a success status had arrived: the body was cut, refused or over the cap
  bool over_cap = false;     // the announced or received body was longer than max_body
  std::string reason;        // libcurl's text when not ok
};

// Takes the body piece by piece; false refuses the rest, which fails the request as a body failure.
using Sink = std::function<bool(std::string_view)>;

// One GET with a fresh handle. A status outside 200-299 fails without handing its body on.
Outcome get(const std::string& url, const Options& options, const Sink& sink);

// How many certificates the built-in roots hold (tests).
int built_in_root_count();

}  // namespace zelk::https
