// Server-managed features and broker agents as the collection cycle sees them. File
// collections, file-integrity monitoring and remote commands live in agent/managed,
// broker agents in broker.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/datafile/document.h"

namespace kestrin::agent {

class Agent;

// Starts the broker agents that run in parallel with the cycle; the returned
// operation waits for them and is called exactly once on every way out.
std::function<void()> startBrokerAgents(Agent& agent, int64_t cycle, const config::Config& cfg);
// Runs the broker agents that run one after the other, after delivery.
void processBrokerAgents(Agent& agent, int64_t cycle, const config::Config& cfg);
// Brings the file collections up to date with the server.
void processCollections(Agent& agent, int64_t cycle, const config::Config& cfg);
// Runs the file-integrity plugin; its fragment for the data document, or "".
std::string processFIM(Agent& agent, int64_t cycle, const config::Config& cfg);
// Runs the remote commands that are due; their reports for the data document.
std::vector<commandReport> processCommands(Agent& agent, int64_t cycle, const config::Config& cfg);

}  // namespace kestrin::agent
