// Broker agents: further monitoring identities hosted by one daemon. Each broker_agent
// name B has its own configuration file <home>/B.conf (first made from the daemon's
// own configuration, then left to the administrator and to remote configuration), its
// own log and its own data file. Every cycle of the daemon also runs one cycle of each
// broker: with broker_max_parallel 2 or more as child processes of the daemon's own
// program, that many at a time, started when the daemon's cycle begins; otherwise one
// after the other inside the daemon, after its delivery.
//
// A broker name builds paths below the home directory, and the configuration naming it
// may come from the server: a name that could reach outside the home, or whose file
// would be the daemon's own configuration or another broker's, is skipped with a
// warning.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/config.h"
#include "agent/logging/logger.h"
#include "common/error.h"
#include "common/process.h"

namespace kestrin::agent {

class Agent;

// The comment line every child configuration written by the daemon carries after its
// agent_name line.
inline constexpr std::string_view kBrokerMarker = "#broker active";

// The broker names in configuration order, trimmed, blank ones and later duplicates dropped.
std::vector<std::string> normalizedBrokerAgents(const std::vector<std::string>& names);

// Why `name` cannot name a broker, or nothing: it must stay one plain file name in the
// home directory (no "/", "\", "..", NUL or other control character, not "." or
// empty) and must not make the daemon's own configuration file its own.
std::optional<std::string> brokerNameProblem(std::string_view name);

// <home>/<name>.conf
std::string brokerConfPath(const std::string& home, const std::string& name);

// The broker's log: the configuration's logfile as read (before normalisation fills
// in the daemon's default), or <home>/<name>.log when that is empty or "syslog".
std::string brokerLogPath(const std::string& home, const std::string& name, const config::Config& parsed);

// True for the reduced child configuration older daemons wrote: no marker line, and
// the first four lines begin with "transfer_mode ", "interval ", "agent_threads " and
// "agent_name ".
bool isLegacyBrokerConf(std::string_view bytes);

// Writes the child configuration of `name` from the parent's file: the same lines
// without broker_agent, agent_name_cmd, udp_server and cron_mode, every agent_name
// line (commented ones too) replaced by "agent_name <name>" and the marker line, and a
// logfile other than syslog moved to <its directory>/<name>.log. The file gets the
// parent's permission bits, never wider than 0644: it holds the parent's passwords.
Status writeBrokerConf(const std::string& parentPath, const std::string& name, const std::string& childPath);

// Leaves an existing child configuration alone, unless it is a legacy one: that is
// first backed up (<child>.bak, or <child>.bak.<unix seconds> when that exists) and
// then written anew. A missing one is written.
Status ensureBrokerConf(Logger& logger, const std::string& parentPath, const std::string& name,
                        const std::string& childPath);

// The broker's configuration for this cycle, read with `broker`'s log: its alias is
// the broker name, its remote configuration is checked (unless debug is 1) and it
// lists no brokers of its own.
Result<config::Config> loadBrokerConfig(Agent& broker, const std::string& name, const std::string& childPath,
                                        int64_t cycle);

// The child process of one broker cycle: this program, started again with
// "--broker <name> --cycle <cycle> <home>".
Result<ProcessSpec> selfBrokerCommand(const std::string& home, const std::string& name, int64_t cycle);

// The two calls of the collection cycle. The first starts the broker children when
// broker_max_parallel is 2 or more and returns what waits for them (and then runs
// in-process, one after the other, the brokers whose child could not be started); the
// second runs every broker in-process, one after the other, when it is below 2.
std::function<void()> startParallelBrokerCycles(Agent& agent, int64_t cycle, const config::Config& cfg);
void runBrokerCyclesInTurn(Agent& agent, int64_t cycle, const config::Config& cfg);

}  // namespace kestrin::agent
