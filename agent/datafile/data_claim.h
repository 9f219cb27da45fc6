// Several agents may share one temporal directory: the daemon and its broker agents,
// or a broker child still running from a daemon that was stopped beside the one that
// replaced it. Each writes, sends and resends only the data files of its own name
// ("<md5 of agent name>.*.data"), so agents of different names never touch each
// other's files. Two runs under the same name would: one could resend the file the
// other is sending, or replace a file the other buffered. A run therefore holds the
// claim of its name from writing its data file until its resend passes are done, and
// a second run of that name waits for it.
//
// The claim also keeps the time of the name's last data file, so that no two data files
// of one agent ever get the same name (the server would keep only the later one), also
// when two runs fall into one second or the clock was set back.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "agent/config/config.h"
#include "common/error.h"
#include "common/unique_fd.h"

namespace kestrin::agent {

// The claim of one agent name on its data files in one temporal directory; given up
// when the object goes away or by Release.
class DataFileClaim {
 public:
  DataFileClaim() = default;
  explicit DataFileClaim(UniqueFd lock) : lock_(std::move(lock)) {}
  bool held() const { return lock_.valid(); }
  void Release() { lock_.Reset(); }

  // The time that names this run's data file: `cycleTime`, unless a data file of
  // this name already has its second or a later one; then the second after that one.
  // The result is kept as the name's last second.
  std::chrono::system_clock::time_point dataFileTime(std::chrono::system_clock::time_point cycleTime);

 private:
  UniqueFd lock_;
};

// The lock file behind the claim: "<temporal>/.<md5 of agent name>.lock", holding the
// last second used. It stays in place (removing it while another run waits on it
// would give two runs the claim).
std::string dataFileClaimPath(const config::Config& cfg);

// Takes the claim of cfg.AgentName in cfg.Temporal (creating the directory), waiting
// for another run that holds it; `beforeWaiting` is called once when it has to wait.
Result<DataFileClaim> claimDataFiles(const config::Config& cfg, const std::function<void()>& beforeWaiting);

}  // namespace kestrin::agent
