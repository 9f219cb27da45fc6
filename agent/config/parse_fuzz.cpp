// Feeds arbitrary bytes to Parse as a configuration file, half of the time with a
// report of its findings. Name commands are not run, and include patterns are
// limited to the harness's own directory.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/config/config.h"
#include "common/strings.h"

namespace {

using namespace kestrin::agent;

class DiscardSink : public LogSink {
 public:
  void Write(std::string_view) override {}
};

class FixedHost : public config::IdentitySystem {
 public:
  std::string Hostname() override { return "fuzzhost"; }
  kestrin::Result<std::string> RunNameCommand(const std::string&, const std::string&,
                                              std::chrono::milliseconds) override {
    return kestrin::Error("name commands are not run while fuzzing");
  }
};

const std::string& workDir();

// Include patterns stay inside the harness's directory: words that could reach
// outside it are dropped, the others are made relative to it.
std::string confine(std::string_view input) {
  std::string out;
  for (const std::string& line : kestrin::Split(input, "\n")) {
    std::vector<std::string> fields = kestrin::Fields(line);
    if (!fields.empty() && kestrin::EqualFold(fields[0], "include")) {
      out += "include";
      for (size_t i = 1; i < fields.size(); ++i) {
        if (fields[i].find('/') != std::string::npos || fields[i].find("..") != std::string::npos) continue;
        out += " " + workDir() + "/" + fields[i];
      }
    } else {
      out += line;
    }
    out += '\n';
  }
  return out;
}

char work_dir[] = "/tmp/config-fuzz-XXXXXX";

void removeWorkDir() {
  std::error_code ec;
  std::filesystem::remove_all(work_dir, ec);
}

const std::string& workDir() {
  static const std::string dir = [] {
    if (::mkdtemp(work_dir) == nullptr) std::abort();
    std::atexit(removeWorkDir);
    std::string d = work_dir;
    std::ofstream(d + "/extra.conf") << "module_begin\nmodule_name inc\nmodule_exec run _m_\nmodule_end\n";
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = workDir() + "/kestrin_agent.conf";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string text = confine(std::string_view(reinterpret_cast<const char*>(data), size));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  static Logger logger(std::make_shared<DiscardSink>());
  config::ParseOptions options;
  options.logger = &logger;
  options.system = std::make_shared<FixedHost>();
  options.run_name_commands = false;
  // Every other input is read as the configuration check reads it.
  config::ParseReport report;
  if (size % 2 == 1) {
    options.report = &report;
    options.store_random_name = false;
  }
  auto cfg = config::Parse(path, options);
  if (cfg.ok()) (void)config::normalizeConfigCompat(*cfg);
  return 0;
}
