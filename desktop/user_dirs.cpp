#include "desktop/user_dirs.h"

#include "common/paths.h"

namespace kestrin::desktop {

std::string WorkingCopyPath() { return paths::Join({UserTempDirectory(), "KestrinVQS", "kestrin_agent.conf"}); }

}  // namespace kestrin::desktop
