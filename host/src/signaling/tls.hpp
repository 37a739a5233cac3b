#pragma once
// TLS for the signalling link: the server must present a chain to one of the public roots built into
// the program, for the URL's host name. The system's certificate store is never consulted.
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "zelk/error.hpp"

namespace zelk::signaling {

// A client context that trusts exactly the built-in roots (and, in test builds, the roots a test added
// and those of the PEM file named by ZELK_TEST_SIGNAL_CA_FILE).
Result<boost::asio::ssl::context> make_tls_context();

int built_in_root_count();

#ifdef ZELK_TEST_HOOKS
// Test builds only: trusts one more root (PEM) for every later context.
void add_trusted_root_for_tests(std::string pem);
void clear_trusted_roots_for_tests();
#endif

}  // namespace zelk::signaling
