// The plugin's program: options, collection under the time limit, the document on
// standard output and the events in the diagnostics log.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "hwscout/collector/collector.h"

namespace kestrin::hwscout {

using CollectorFactory = std::function<DarwinCollector()>;

// now + timeout, or the clock's end when that would not fit.
DarwinCollector::Deadline deadlineAfter(DarwinCollector::Deadline now, std::chrono::nanoseconds timeout);

// Returns the exit status. `args` excludes the program name.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const CollectorFactory& make_collector = DarwinCollector::New);

}  // namespace kestrin::hwscout
