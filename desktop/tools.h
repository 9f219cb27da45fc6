// Outside programs of the desktop programs (launchctl, osascript, open, bash, the
// agent), behind one small interface so tests script them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::desktop {

struct ToolOutcome {
  // The exit status; -1 when the program could not be started, was killed by a
  // signal or ran past its time limit.
  int status = -1;
  // Standard output and standard error together, as valid UTF-8 (invalid sequences
  // replaced); the reason when the program could not be started.
  std::string output;

  bool ok() const { return status == 0; }
};

class ToolRunner {
 public:
  virtual ~ToolRunner() = default;
  // Runs `program` (an absolute path) with `args` to its end. A zero `time_limit`
  // waits as long as the program runs (a password dialog waits for the user).
  virtual ToolOutcome Run(const std::string& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds time_limit = {}) = 0;
  // Opens a file in the user's text editor; returns once the editor has been asked.
  virtual void OpenInTextEditor(const std::string& path) = 0;
};

// Starts real processes.
class OsToolRunner : public ToolRunner {
 public:
  ToolOutcome Run(const std::string& program, const std::vector<std::string>& args,
                  std::chrono::milliseconds time_limit = {}) override;
  void OpenInTextEditor(const std::string& path) override;
};

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string ToValidUtf8(std::string_view bytes);

}  // namespace kestrin::desktop
