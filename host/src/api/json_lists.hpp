#pragma once
// The one JSON form of the monitor list and of the wakeable-adapter list, as the local API's status,
// "auth_ok" and "video" carry them. Objects keep their members in key order.
#include <vector>

#include "platform/monitor.hpp"
#include "zelk/json.hpp"

namespace zelk::api {

Json monitors_to_json(const std::vector<platform::MonitorInfo>& monitors);

// Any record with text members mac, ip and bcast.
template <class Adapter>
Json adapters_to_json(const std::vector<Adapter>& adapters) {
  Json list = Json::array();
  for (const auto& a : adapters) list.push_back(Json{{"bcast", a.bcast}, {"ip", a.ip}, {"mac", a.mac}});
  return list;
}

}  // namespace zelk::api
