#pragma once
// One host of each kind: a lock named like "ZelkRemoteHost" that the process holds until it dies.
#include <string>

namespace zelk::platform {

enum class InstanceLock { Acquired, HeldByAnother, Unavailable };

// machine_wide: one per machine ("Global\"), otherwise one per user session ("Local\").
InstanceLock acquire_instance_lock(const std::string& name, bool machine_wide);

}  // namespace zelk::platform
