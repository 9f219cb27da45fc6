// The command line of kestrin_agent.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kestrin::agent {

// Runs the agent as `program args...` and returns the exit status: 0 after a
// successful run, --version or a help request; 1 when the run mode fails (and
// after --check-config when something was dropped, ignored or missing); 2 for a
// bad option or a positional argument count other than one. `errIsTerminal` says
// that standard error is a terminal: a dry run then logs there.
int run(const std::string& program, const std::vector<std::string>& args, std::ostream& out,
        std::ostream& err, bool errIsTerminal = false);

}  // namespace kestrin::agent
