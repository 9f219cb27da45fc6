// Fakes shared by the delivery tests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/delivery/seams.h"
#include "agent/logging/logger.h"

namespace kestrin::agent::testing {

// Records every program start; answers with `respond` (exit status 0 by default).
class RecordingRunner : public CommandRunner {
 public:
  Result<ProcessResult> Run(const ProcessSpec& spec) override {
    calls.push_back(spec);
    if (respond) return respond(spec);
    ProcessResult ok;
    ok.exit_code = 0;
    return ok;
  }
  // Delivery waits for every program it starts.
  Result<pid_t> StartDetached(const ProcessSpec& spec) override {
    calls.push_back(spec);
    return Error("unexpected detached start of " + spec.program);
  }
  void RunChildrenAs(const ProcessCredentials&) override {}
  std::vector<std::string> argv(size_t i) const {
    std::vector<std::string> v{calls.at(i).program};
    v.insert(v.end(), calls.at(i).args.begin(), calls.at(i).args.end());
    return v;
  }

  std::vector<ProcessSpec> calls;
  std::function<Result<ProcessResult>(const ProcessSpec&)> respond;
};

inline ProcessResult Exited(int code, std::string output = "") {
  ProcessResult r;
  r.exit_code = code;
  r.output = std::move(output);
  return r;
}

class FakeFileSystemStats : public FileSystemStats {
 public:
  Result<uint64_t> AvailableBytes(const std::string&) override {
    if (fail) return Error("statfs failed");
    return available;
  }
  uint64_t available = uint64_t{1} << 40;
  bool fail = false;
};

// A logger that keeps its lines, and a delivery environment with both fakes.
struct FakeEnv {
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Logger logger{sink};
  RecordingRunner runner;
  FakeFileSystemStats fs;
  DeliveryEnv env{logger, runner, &fs};
};

}  // namespace kestrin::agent::testing
