// Descriptor housekeeping for a freshly forked child, one version per system.
#pragma once

namespace kestrin {

// The highest descriptor number that may be open, measured before fork.
int MaxDescriptor();

// Closes every descriptor from `lowest` up, except `keep`. Called in the child
// between fork and exec, so it uses async-signal-safe calls only.
void CloseDescriptorsFrom(int lowest, int keep, int max_fd);

}  // namespace kestrin
