// The two AppKit calls through the Objective-C runtime, so this stays a C++ file.
#include <objc/message.h>
#include <objc/runtime.h>

#include "desktop/app_style.h"

namespace kestrin::desktop {

namespace {

id SharedApplication() {
  id cls = reinterpret_cast<id>(objc_getClass("NSApplication"));
  if (cls == nullptr) return nullptr;
  return reinterpret_cast<id (*)(id, SEL)>(objc_msgSend)(cls, sel_registerName("sharedApplication"));
}

}  // namespace

void UseAccessoryActivationPolicy() {
  constexpr long kActivationPolicyAccessory = 1;  // NSApplicationActivationPolicyAccessory
  if (id app = SharedApplication()) {
    reinterpret_cast<BOOL (*)(id, SEL, long)>(objc_msgSend)(app, sel_registerName("setActivationPolicy:"),
                                                            kActivationPolicyAccessory);
  }
}

void ActivateIgnoringOtherApps() {
  if (id app = SharedApplication()) {
    reinterpret_cast<void (*)(id, SEL, BOOL)>(objc_msgSend)(app, sel_registerName("activateIgnoringOtherApps:"), YES);
  }
}

}  // namespace kestrin::desktop
