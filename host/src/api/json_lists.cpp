#include "api/json_lists.hpp"

namespace zelk::api {

Json monitors_to_json(const std::vector<platform::MonitorInfo>& monitors) {
  Json list = Json::array();
  for (const auto& m : monitors) {
    list.push_back(Json{{"height", m.height}, {"index", m.index}, {"left", m.left}, {"name", m.name},
                        {"primary", m.primary}, {"top", m.top}, {"width", m.width}});
  }
  return list;
}

}  // namespace zelk::api
