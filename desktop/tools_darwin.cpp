// macOS: open -t asks Launch Services for the default text editor and returns at once.
#include "desktop/tools.h"

namespace kestrin::desktop {

void OsToolRunner::OpenInTextEditor(const std::string& path) { (void)Run("/usr/bin/open", {"-t", path}); }

}  // namespace kestrin::desktop
