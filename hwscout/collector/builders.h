// The six module builders. Each reads what it needs from the source and returns
// its module (possibly with neither fields nor records) or the reason it has none.
#pragma once

#include <string>

#include "common/error.h"
#include "hwscout/collector/source.h"
#include "hwscout/inventory/model.h"

namespace kestrin::hwscout {

Result<Module> buildDevice(SystemSource& source);
// `architecture` is the collector's own ("arm64", "amd64", ...).
Result<Module> buildCPU(SystemSource& source, const std::string& architecture);
Result<Module> buildRAM(SystemSource& source);
Result<Module> buildStorage(SystemSource& source);
// Never fails: missing facts become "Unknown".
Result<Module> buildChassis(SystemSource& source);
Result<Module> buildNetwork(SystemSource& source);

}  // namespace kestrin::hwscout
