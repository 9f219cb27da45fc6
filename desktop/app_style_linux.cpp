// Linux desktops have no Dock to hide from, and the window manager decides about
// focus; the Qt window raises itself.
#include "desktop/app_style.h"

namespace kestrin::desktop {

void UseAccessoryActivationPolicy() {}
void ActivateIgnoringOtherApps() {}

}  // namespace kestrin::desktop
