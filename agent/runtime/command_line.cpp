#include "agent/runtime/command_line.h"

#include <cstdint>
#include <memory>

#include "agent/logging/logger.h"
#include "agent/runtime/agent.h"
#include "agent/runtime/check_config.h"
#include "agent/runtime/signals.h"
#include "common/flags.h"
#include "common/format.h"

namespace kestrin::agent {
namespace {

std::string versionLine(const std::string& program) {
  return Sprintf("%s version: %s\n", program, kAgentVersion);
}

}  // namespace

int run(const std::string& program, const std::vector<std::string>& args, std::ostream& out,
        std::ostream& err, bool errIsTerminal) {
  bool once = false;
  bool version = false;
  bool checkConfig = false;
  bool dryRun = false;
  std::string broker;
  int64_t cycle = 1;
  FlagSet flags(program, &err);
  flags.Bool(&once, "once", false, "Run a single collection cycle and exit");
  flags.Bool(&checkConfig, "check-config", false,
             "Read the configuration as a run would, print what it drops or ignores, and exit (status 1 when "
             "anything was)");
  flags.Bool(&dryRun, "dry-run", false,
             "Run a single collection cycle, print its data document on standard output and exit; nothing is "
             "sent or stored");
  flags.Bool(&version, "version", false, "Print agent version and exit");
  flags.String(&broker, "broker", "",
               "Run one collection cycle of the named broker agent and exit (used internally for "
               "broker_agent)");
  flags.Int(&cycle, "cycle", 1,
            "Collection cycle number reported to the broker agent (only with --broker)");
  auto usage = [&] {
    err << versionLine(program);
    err << Sprintf("Usage: %s [--once] [--broker <name> [--cycle <n>]] <kestrin_home>\n", program);
    flags.PrintDefaults();
  };
  flags.SetUsage(usage);

  switch (flags.Parse(args)) {
    case FlagSet::ParseOutcome::kHelp:
      return 0;
    case FlagSet::ParseOutcome::kError:
      return 2;
    case FlagSet::ParseOutcome::kOk:
      break;
  }
  if (version) {
    out << versionLine(program);
    out.flush();
    return 0;
  }
  if (flags.Args().size() != 1) {
    usage();
    return 2;
  }
  if (int modes = int{checkConfig} + int{dryRun} + int{!broker.empty()}; modes > 1) {
    err << "flags -check-config, -dry-run and -broker cannot be combined\n";
    usage();
    return 2;
  }
  const std::string home = flags.Args()[0];

  auto stderrSink = std::make_shared<StreamSink>(err);
  Agent agent(std::make_shared<Logger>(stderrSink), std::make_shared<osCommandRunner>(),
              std::make_shared<osEnvManager>(), std::make_shared<osUserSwitcher>(),
              std::make_shared<realSyslogDialer>());

  Status result;
  bool clean = true;
  {
    terminationWatcher signals([&agent] { agent.Stop(); });
    if (checkConfig) {
      auto checked = checkConfiguration(agent, home, out);
      if (checked.ok()) {
        clean = *checked;
      } else {
        result = checked.error();
      }
    } else if (dryRun) {
      result = agent.RunDry(home, out, errIsTerminal);
    } else if (!broker.empty()) {
      result = agent.RunBroker(home, broker, cycle);
    } else if (once) {
      result = agent.RunOnce(home);
    } else {
      result = agent.RunLoop(home);
    }
  }
  if (result.ok()) return clean ? 0 : 1;
  Logger failure(stderrSink);
  failure.Printf("agent run failed: %v", result.error());
  return 1;
}

}  // namespace kestrin::agent
