// Feeds arbitrary field texts to the settings form. Whatever is typed, every
// printed setting is one "key=value" line that the agent's configuration file holds
// as it is, and no line can pass for the edited-file marker.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/strings.h"
#include "setup/core/form.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrin;
  using namespace kestrin::setup;
  std::string input(reinterpret_cast<const char*>(data), size);
  // Fields are separated by NUL bytes; the first byte gives the checkboxes.
  std::vector<std::string> parts = Split(input, std::string_view("\0", 1));
  parts.resize(9);
  unsigned char boxes = parts[0].empty() ? 0 : static_cast<unsigned char>(parts[0][0]);
  FormValues form;
  form.server = parts[1];
  form.group = parts[2];
  form.name = parts[3];
  form.alias = parts[4];
  form.secondary = parts[5];
  form.interval = parts[6];
  form.groupPassword = parts[7];
  form.corvellePassword = parts[8];
  form.remote = (boxes & 1) != 0;
  form.ssl = (boxes & 2) != 0;
  form.xml = (boxes & 4) != 0;
  form.rmm = (boxes & 8) != 0;

  std::vector<Setting> settings = formSettings(form);
  bool has_server = false;
  for (const auto& [key, value] : settings) {
    if (key == "server_ip") has_server = true;
    if (value.empty() || value.find_first_of("\n\r") != std::string::npos) std::abort();
    if (Join(Fields(value), " ") != value) std::abort();
  }
  if (isComplete(form) && !has_server) std::abort();
  for (const std::string& line : Split(FormOutput(settings), "\n")) {
    if (line == kFullConfMarker) std::abort();
  }
  return 0;
}
