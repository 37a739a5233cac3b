#pragma once
// Reading of the kernel's IPv4 routing table text (/proc/net/route), kept apart so it is tested as text.
#include <map>
#include <string>
#include <string_view>

namespace zelk::platform::linux_net {

// Interface name -> gateway (dotted) of its first default route in table order. A default route without
// a gateway gives "0.0.0.0". Lines that do not read are skipped.
std::map<std::string, std::string> default_gateways(std::string_view route_table);

}  // namespace zelk::platform::linux_net
