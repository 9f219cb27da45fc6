// Runs the delivery part of collection cycles without modules: each cycle writes one
// data file "<md5 of agent name>.<seconds>.data" into the temporal directory and
// delivers it like the agent does. Used by end-to-end tests and the stress script.
//
//   delivery_driver -conf <kestrin_agent.conf> [-first 1] [-cycles 1] [-ts-base 1000000]
//                   [-payload-bytes 0]
//
// The data file of cycle n is named with seconds ts-base + n and holds "cycle <n>"
// followed by payload-bytes bytes of filler.
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/delivery/buffer.h"
#include "agent/logging/logger.h"
#include "common/digest.h"
#include "common/files.h"
#include "common/flags.h"
#include "common/paths.h"
#include "common/sigpipe.h"

int main(int argc, char** argv) {
  using namespace kestrin;
  IgnoreSigpipe();
  std::string confPath;
  int64_t first = 1;
  int64_t cycles = 1;
  int64_t tsBase = 1000000;
  int64_t payloadBytes = 0;
  FlagSet flags("delivery_driver", &std::cerr);
  flags.String(&confPath, "conf", "", "agent configuration file");
  flags.Int(&first, "first", 1, "number of the first cycle");
  flags.Int(&cycles, "cycles", 1, "number of cycles to run");
  flags.Int(&tsBase, "ts-base", 1000000, "data file seconds of cycle 0");
  flags.Int(&payloadBytes, "payload-bytes", 0, "filler bytes after the cycle line");
  if (flags.Parse(std::vector<std::string>(argv + 1, argv + argc)) != FlagSet::ParseOutcome::kOk) {
    return 2;
  }
  agent::Logger logger;
  auto cfg = agent::config::Parse(confPath, logger);
  if (!cfg.ok()) {
    logger.Printf("parse config: %v", cfg.error());
    return 1;
  }
  const agent::config::Config config = agent::config::normalizeConfigCompat(*cfg);
  if (Status made = MakeDirs(config.Temporal, 0755); !made.ok()) {
    logger.Printf("create temporal dir %q: %v", config.Temporal, made.error());
    return 1;
  }
  agent::osCommandRunner runner;
  const agent::DeliveryEnv env(logger, runner);
  for (int64_t n = first; n < first + cycles; ++n) {
    const std::string path = paths::Join(
        {config.Temporal, Md5Hex(config.AgentName) + "." + std::to_string(tsBase + n) + ".data"});
    AtomicWriteOptions options;
    options.temp_prefix = ".tmp-datafile-";
    if (Status written = AtomicWriteFile(
            path,
            "cycle " + std::to_string(n) + "\n" +
                std::string(static_cast<size_t>(std::max<int64_t>(payloadBytes, 0)), 'k'),
            options);
        !written.ok()) {
      logger.Printf("write data file %q: %v", path, written.error());
      return 1;
    }
    logger.Printf("cycle %d data file written: %s", n, path);
    agent::deliverDataFile(env, n, config, path);
  }
  return 0;
}
