#pragma once
// Reading the events zvksim received in steps, for tests that raise events in-process.
#include <json/json.h>

#include <cstddef>
#include <vector>

#include "kivZvkSim.h"

namespace kivtest {

// The event objects zvksim received after the first `seen`, in order; `seen` moves past them. A
// marker event (ID 9999) raised now arrives after every event raised before it, as delivery is
// synchronous, so the list is complete; the marker is left out. Waits up to three seconds for it.
std::vector<Json::Value> drainEventObjects(const ZvkSim& zvk, size_t& seen);

// Takes one of the storage manager's request flags (refreshCache, sendInventoryToZVK) under its
// service guard: what it was, and cleared.
bool takeStorageFlag(bool& flag);

}  // namespace kivtest
