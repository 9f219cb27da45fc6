// Linux: xdg-open may stay until the editor ends (when it starts the editor itself),
// so it runs detached and the window never waits for it.
#include "desktop/tools.h"

#include "common/process.h"

namespace kestrin::desktop {

void OsToolRunner::OpenInTextEditor(const std::string& path) {
  ProcessSpec spec;
  spec.program = "/usr/bin/xdg-open";
  spec.args = {path};
  spec.capture = ProcessSpec::Capture::kNone;
  (void)StartDetached(spec);
}

}  // namespace kestrin::desktop
