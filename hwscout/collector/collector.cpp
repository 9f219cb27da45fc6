#include "hwscout/collector/collector.h"

#include <utility>

#include "hwscout/collector/builders.h"

namespace kestrin::hwscout {

DarwinCollector::DarwinCollector(std::unique_ptr<SystemSource> source, std::string architecture)
    : source_(std::move(source)), architecture_(std::move(architecture)) {}

DarwinCollector DarwinCollector::New() { return DarwinCollector(NewSystemSource(), buildArchitecture()); }

std::string buildArchitecture() {
#if defined(__aarch64__) || defined(__arm64__)
  return "arm64";
#elif defined(__x86_64__)
  return "amd64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

Collection DarwinCollector::Collect(Deadline deadline) {
  struct Step {
    const char* name;
    std::function<Result<Module>()> build;
  };
  SystemSource& src = *source_;
  const Step steps[] = {
      {"Device", [&] { return buildDevice(src); }},
      {"CPU", [&] { return buildCPU(src, architecture_); }},
      {"RAM", [&] { return buildRAM(src); }},
      {"Storage", [&] { return buildStorage(src); }},
      {"Chassis", [&] { return buildChassis(src); }},
      {"Network", [&] { return buildNetwork(src); }},
  };

  // A builder that has started runs to its end, but the tools it runs do not outlast the deadline.
  src.SetDeadline(deadline);
  Collection out;
  for (const Step& step : steps) {
    if (now_() >= deadline) {
      out.events.push_back(Event{"collector", "collect", "cancelled", "context_cancelled", ""});
      return out;
    }
    Result<Module> module = step.build();
    if (!module.ok()) {
      // The reason stays here: events carry only the module and a fixed class.
      out.events.push_back(Event{"collector", step.name, "unavailable", "capability_unavailable", ""});
      continue;
    }
    if (module->Fields.empty() && module->Records.empty()) continue;
    module->Name = step.name;
    out.inventory.Modules.push_back(std::move(*module));
  }
  return out;
}

}  // namespace kestrin::hwscout
