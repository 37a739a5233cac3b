#pragma once
// The check that ties a DTLS connection to its session description: the certificate the remote side
// presented in the handshake must have the fingerprint its description announced. The stack accepts any
// certificate and only reports it, and the password proof binds the descriptions' fingerprints; without
// this check a party on the media path could end DTLS towards each side with certificates of its own.
//
// Pure functions of their texts, usable from any thread.
#include <string>
#include <string_view>
#include <vector>

#include "zelk/error.hpp"

namespace zelk::rtc {

// The value of every "a=fingerprint:" line of a description, session level and media sections alike,
// trimmed ("sha-256 AB:CD:…").
std::vector<std::string> sdp_fingerprints(std::string_view sdp);

// Whether `certificate` (PEM, or DER) has the fingerprint `fingerprint` ("<hash> <hex pairs>", the hash
// one of sha-1, sha-224, sha-256, sha-384, sha-512 in any case). The error says why not.
Status certificate_has_fingerprint(std::string_view certificate, std::string_view fingerprint);

// The certificate against every fingerprint line of the description: with one DTLS transport per
// connection (bundled), every line must name this one certificate; a description without a line, or
// with one that does not parse, fails.
Status certificate_matches_description(std::string_view certificate, std::string_view sdp);

}  // namespace zelk::rtc
