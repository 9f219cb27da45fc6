#include "agent/process/companion_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include "common/paths.h"
#include "common/self_path.h"

namespace kestrin::agent {

std::string programBeside(std::string_view executable, std::string_view name) {
  if (executable.empty()) return std::string(name);
  const std::string beside = paths::Join({paths::Dir(executable), name});
  struct stat st {};
  if (::stat(beside.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(beside.c_str(), X_OK) == 0) {
    return beside;
  }
  return std::string(name);
}

std::string companionProgram(std::string_view name) {
  // The executable does not move while the agent runs; whether the program is beside
  // it is asked at every start.
  static const std::string executable = ResolvedExecutablePath();
  return programBeside(executable, name);
}

}  // namespace kestrin::agent
