#include "hwscout/inventory/model.h"

#include <nlohmann/json.hpp>

namespace kestrin::hwscout {

std::string Metric(const std::string& display, uint64_t value, const std::string& unit) {
  nlohmann::ordered_json j;
  j["display"] = display;
  j["value"] = value;
  j["unit"] = unit;
  try {
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    return display;
  }
}

std::vector<Field> fieldsFromMap(const std::map<std::string, std::string>& values) {
  // std::map<std::string, ...> already iterates in byte order of the names.
  std::vector<Field> fields;
  for (const auto& [name, value] : values) {
    if (!value.empty()) fields.push_back(Field{name, value});
  }
  return fields;
}

}  // namespace kestrin::hwscout
