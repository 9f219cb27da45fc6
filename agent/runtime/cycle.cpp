#include "agent/runtime/cycle.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/datafile/data_claim.h"
#include "agent/datafile/document.h"
#include "agent/delivery/buffer.h"
#include "agent/module/module.h"
#include "agent/runtime/agent.h"
#include "agent/runtime/handoff.h"
#include "agent/runtime/managed.h"
#include "agent/runtime/on_return.h"
#include "common/files.h"
#include "common/process.h"
#include "common/strings.h"

namespace kestrin::agent {

namespace {

using ModulePtr = std::shared_ptr<const config::ModuleConfig>;

struct workItem {
  size_t index;
  ModulePtr module;
};

struct workResult {
  size_t index = 0;
  std::string moduleName;
  module::Execution execution;
};

using CycleTime = std::chrono::system_clock::time_point;

// Executes every module and returns the outcomes in configuration order. With more
// than one thread, exactly `threads` workers take modules through an unbuffered
// hand-off, so never more than that many run at once.
std::vector<workResult> executeModules(const module::Context& ctx, const std::vector<ModulePtr>& modules,
                                       int64_t cycle, CycleTime now, int64_t threads) {
  std::vector<workResult> results;
  results.reserve(modules.size());
  auto executeInOrder = [&] {
    for (size_t i = 0; i < modules.size(); ++i) {
      results.push_back({i, modules[i]->Name, module::Execute(ctx, modules[i], cycle, now)});
    }
  };
  if (threads <= 1) {
    executeInOrder();
    return results;
  }

  HandOff<workItem> work;
  HandOff<workResult> done;
  std::vector<std::thread> workers;
  auto stopWorkers = [&] {
    work.Close();
    for (std::thread& t : workers) t.join();
  };
  // A system that refuses more threads (agent_threads far above its limits) must not
  // end the agent: the workers already started share the modules, and without any
  // worker or feeder the modules run one after the other.
  try {
    for (int64_t w = 0; w < threads; ++w) {
      workers.emplace_back([&] {
        while (auto item = work.Receive()) {
          std::string name = item->module->Name;
          done.Send({item->index, std::move(name), module::Execute(ctx, std::move(item->module), cycle, now)});
        }
      });
    }
  } catch (const std::system_error&) {
  }
  std::thread feeder;
  try {
    if (!workers.empty()) {
      feeder = std::thread([&] {
        for (size_t i = 0; i < modules.size(); ++i) work.Send({i, modules[i]});
        stopWorkers();
        done.Close();
      });
    }
  } catch (const std::system_error&) {
  }
  if (!feeder.joinable()) {
    stopWorkers();
    executeInOrder();
    return results;
  }
  while (auto result = done.Receive()) results.push_back(std::move(*result));
  feeder.join();
  std::sort(results.begin(), results.end(),
            [](const workResult& a, const workResult& b) { return a.index < b.index; });
  return results;
}

}  // namespace

void launchPostActions(Agent& agent, const module::ModuleResult& result) {
  for (const std::string& command : result.PostActions) {
    ProcessSpec spec = ShellCommand(command);
    spec.env = config::withPluginPath(agent.state()->environment.Snapshot(), result.module().ConfDir);
    spec.capture = ProcessSpec::Capture::kNone;
    // Started and not waited for; the process runner reaps it when it ends.
    auto started = agent.runner()->StartDetached(spec);
    if (!started.ok()) {
      agent.logger().Printf("warning: module %q condition command start failed (%q): %v", result.module().Name,
                    command, started.error());
    }
  }
}

Result<int> runCycle(Agent& agent, int64_t cycle, config::Config configuration, const CycleOptions& options) {
  Logger& logger = agent.logger();
  const std::shared_ptr<CommandRunner> runner = agent.runner();
  // A dry run passes over every step that reaches the server or leaves a trace,
  // whatever stands behind it.
  const bool dry = options.dryRun();
  agent.exportRuntimeEnv("", configuration);
  // The parallel broker runs started here are waited for whichever way the cycle ends.
  onReturn finishBrokers(dry ? std::function<void()>([] {}) : startBrokerAgents(agent, cycle, configuration));
  logger.Printf("starting collection cycle %d", cycle);

  if (configuration.Standby == 1) {
    logger.Printf("cycle %d: standby mode active, skipping module execution", cycle);
    return 0;
  }

  std::string fimFragment;
  if (!dry) {
    processCollections(agent, cycle, configuration);
    fimFragment = processFIM(agent, cycle, configuration);
  }
  const CycleTime now = std::chrono::system_clock::now();

  module::Context ctx = module::WithDebugLogger(
      module::Context(runner, agent.state()), configuration.Debug == 1,
      [&logger](std::string_view line) { logger.Print(line); });
  if (dry) ctx = module::WithoutStateFiles(ctx);

  // One shared, unchanging definition per module: the results refer to it.
  std::vector<ModulePtr> modules;
  modules.reserve(configuration.Modules.size());
  for (config::ModuleConfig& m : configuration.Modules) {
    modules.push_back(std::make_shared<const config::ModuleConfig>(std::move(m)));
  }
  configuration.Modules.clear();  // moved into `modules`; nothing below reads them
  std::vector<module::ModuleResult> included;
  for (workResult& outcome : executeModules(ctx, modules, cycle, now, configuration.AgentThreads)) {
    module::Execution& execution = outcome.execution;
    if (!execution.ok()) {
      logger.Printf("warning: module %q failed: %v", outcome.moduleName, execution.status.error());
      continue;
    }
    for (const std::string& warning : execution.result.Warnings) {
      logger.Printf("warning: %s", warning);
    }
    if (dry) {
      for (const std::string& command : execution.result.PostActions) {
        logger.Printf("dry run: module %q condition command not started (%q)", outcome.moduleName, command);
      }
    } else {
      launchPostActions(agent, execution.result);
    }
    if (execution.result.Executed) included.push_back(std::move(execution.result));
  }

  std::vector<commandReport> reports;
  if (!dry) reports = processCommands(agent, cycle, configuration);
  if (included.empty() && reports.empty() && TrimSpace(fimFragment).empty()) {
    logger.Printf("cycle %d produced no data, skipping XML/data file", cycle);
    return 0;
  }

  HostFacts facts(runner);
  auto document = buildXMLWithExtras(included, reports, {fimFragment}, now, configuration, facts);
  if (!document.ok()) {
    return Errorf("build xml: %w", document.error());
  }
  if (dry) {
    std::ostream& out = *options.dryRunDocument;
    out.write(document->data(), static_cast<std::streamsize>(document->size()));
    out.flush();
    if (!out) return Errorf("cycle %d: write data document to standard output failed", cycle);
    logger.Printf("cycle %d data document written to standard output", cycle);
    return static_cast<int>(included.size());
  }
  // From the data file to the end of the resend passes this run is the only one of
  // its agent name working on the temporal directory (broker agents share it).
  auto claim = claimDataFiles(configuration, [&] {
    logger.Printf("cycle %d waiting for another run of agent %q to finish with its data files in %s", cycle,
                  configuration.AgentName, configuration.Temporal);
  });
  if (!claim.ok()) {
    logger.Printf("warning: cycle %d cannot claim the data files of agent %q: %v", cycle, configuration.AgentName,
                  claim.error());
  }
  auto path = writeDataFile(*document, claim.ok() ? claim->dataFileTime(now) : now, configuration);
  if (!path.ok()) {
    return path.error();
  }
  logger.Printf("cycle %d data file written: %s", cycle, *path);

  deliverDataFile(DeliveryEnv(logger, *runner), cycle, configuration, *path);
  if (claim.ok()) claim->Release();
  processBrokerAgents(agent, cycle, configuration);
  return static_cast<int>(included.size());
}

}  // namespace kestrin::agent
