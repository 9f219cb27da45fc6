#include <spawn.h>

#include "common/process_fds.h"

namespace kestrin {

int KeepOnlyStandardStreamsOnSpawn(posix_spawn_file_actions_t* actions, short* /*flags*/,
                                   const bool /*keep_parents*/[3]) {
  // Descriptors 0 to 2 are never closed here, so the parent's own streams stay.
  return ::posix_spawn_file_actions_addclosefrom_np(actions, 3);
}

}  // namespace kestrin
