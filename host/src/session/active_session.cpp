#include "session/active_session.hpp"

#include <chrono>

namespace zelk::session {

std::string remote_text(const std::optional<boost::asio::ip::address>& address) {
  if (!address) return "bilinmiyor";
  if (address->is_v6()) {
    auto v6 = address->to_v6();
    if (v6.is_v4_mapped()) return "::ffff:" + boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    v6.scope_id(0);  // no zone in the text
    return v6.to_string();
  }
  return address->to_v4().to_string();
}

std::uint64_t unix_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace zelk::session
