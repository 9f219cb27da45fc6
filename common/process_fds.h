// Descriptor housekeeping for a child process, one version per system.
#pragma once

#include <spawn.h>

namespace kestrin {

// The highest descriptor number that may be open, measured before fork.
int MaxDescriptor();

// Closes every descriptor from `lowest` up, except `keep`. Called in the child
// between fork and exec, so it uses async-signal-safe calls only.
void CloseDescriptorsFrom(int lowest, int keep, int max_fd);

// Makes posix_spawn give the child no descriptor of the parent above 2: the ones the
// file actions put on 0, 1 and 2 stay, and so does each standard stream of the parent
// that `keep_parents` names. Returns 0 or an errno value.
int KeepOnlyStandardStreamsOnSpawn(posix_spawn_file_actions_t* actions, short* flags,
                                   const bool keep_parents[3]);

}  // namespace kestrin
