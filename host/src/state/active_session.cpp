#include "state/active_session.hpp"

#include <chrono>
#include <cstdio>

namespace zelk::state {

namespace {

// RFC 5952 groups: lower-case hex, the longest run of two or more zero groups (the first of equals) as
// "::". Written here because inet_ntop keeps the deprecated dotted tail of IPv4-compatible addresses.
std::string v6_groups(const boost::asio::ip::address_v6::bytes_type& b) {
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string out;
  char hex[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(hex, sizeof hex, "%x", groups[i]);
    out += hex;
  }
  return out;
}

}  // namespace

std::string remote_text(const std::optional<boost::asio::ip::address>& address) {
  if (!address) return "bilinmiyor";
  if (address->is_v6()) {
    auto v6 = address->to_v6();
    if (v6.is_v4_mapped()) return "::ffff:" + boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    return v6_groups(v6.to_bytes());  // no zone in the text
  }
  return address->to_v4().to_string();
}

std::uint64_t unix_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace zelk::state
