#include "propresenter/items.hpp"

#include "base/json_fields.hpp"

namespace propresenter {

bool RefusesHeartbeat(std::string_view body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed) return false;
  const boost::json::array* names = parsed->if_array();
  if (!names) return false;
  for (const auto& n : *names) {
    const auto* s = n.if_string();
    if (s && ItemName(std::string_view(*s)) == kHeartbeatItem) return true;
  }
  return false;
}

}  // namespace propresenter
