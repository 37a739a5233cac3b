#pragma once
// One host of each kind: a lock named like "ZelkRemoteHost" that the process holds until it dies.
//
// The lock file lives in a folder nobody else can write to, or another user could take the lock first
// (or plant a link under its name): per-user locks in $XDG_RUNTIME_DIR or a 0700 folder of the user's
// own, machine-wide ones in the root-owned /run/zelkremote.
#include <sys/types.h>

#include <string>

namespace zelk::platform {

enum class InstanceLock { Acquired, HeldByAnother, Unavailable };

// machine_wide: one per machine ("Global\"), otherwise one per user session ("Local\").
InstanceLock acquire_instance_lock(const std::string& name, bool machine_wide);

// The parts, for tests: the folder a lock of that kind lives in (made when missing), and the lock
// `name`.lock taken in `folder`, which must be a real folder owned by `owner` that no one else can
// write to; the file is never opened through a link.
std::string instance_lock_folder(bool machine_wide);
InstanceLock acquire_instance_lock_in(const std::string& folder, const std::string& name, uid_t owner);

// The folder where a lock, a FIFO or another named object of this process lives: opened without
// following a link (O_DIRECTORY, close-on-exec), and only when it is owned by `owner` and nobody else
// may write to it; -1 otherwise. The caller makes what it needs inside through the descriptor.
int open_private_folder(const std::string& folder, uid_t owner);

}  // namespace zelk::platform
