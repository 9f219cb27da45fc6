// How the desktop programs present themselves: no Dock icon, and in front when they
// open a window. Called after the Qt application object exists.
#pragma once

namespace kestrin::desktop {

// macOS: an accessory application (no Dock icon, no application menu). Elsewhere
// there is nothing to change.
void UseAccessoryActivationPolicy();

// Brings the application in front of the active one (an accessory application is
// not activated by showing a window).
void ActivateIgnoringOtherApps();

}  // namespace kestrin::desktop
