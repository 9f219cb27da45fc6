// The inventory data model: modules of named fields and rows of fields, and the
// events that report what could not be collected.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kestrin::hwscout {

struct Field {
  std::string Name;
  std::string Value;
  bool operator==(const Field&) const = default;
};

// One row of a multi-row module (one disk, one network interface).
struct Record {
  std::vector<Field> Fields;
  bool operator==(const Record&) const = default;
};

struct Module {
  std::string Name;
  std::vector<Field> Fields;  // the module's own values
  std::vector<Record> Records;
  bool operator==(const Module&) const = default;
};

struct Inventory {
  std::vector<Module> Modules;  // in collection order
};

// A problem worth a diagnostics line. Detail is never written out as it is.
struct Event {
  std::string Subsystem;
  std::string Operation;
  std::string Outcome;
  std::string ErrorClass;
  std::string Detail;
  bool operator==(const Event&) const = default;
};

// A measured quantity as the compact JSON text {"display":..,"value":..,"unit":..};
// the display text alone when the JSON cannot be encoded (invalid UTF-8).
std::string Metric(const std::string& display, uint64_t value, const std::string& unit);

// The fields with non-empty values, sorted by name in byte order.
std::vector<Field> fieldsFromMap(const std::map<std::string, std::string>& values);

}  // namespace kestrin::hwscout
