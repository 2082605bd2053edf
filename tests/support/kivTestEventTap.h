#pragma once
// The event tap (tests/preload/kiveventtap.cpp) in tests: a program started with it in LD_PRELOAD
// records every event handed to its event handler, filtered or not, with the service flag and the
// module name that the wire does not carry, and runs its IPMI transport without the pause after each
// command.
#include <cstddef>
#include <string>
#include <vector>

namespace kivtest {

struct RaisedEvent {
  int id = 0;
  bool service = false;
  std::string module;
  std::string location;
  std::string source;
  size_t heapBytes = 0;  // bytes the allocator had handed out when the event was raised
  long long raisedNs = 0;  // when, on the monotonic clock
};

// "LD_PRELOAD=" with `preload` (the entry of a kiv.env, say) and the tap after it.
std::string eventTapPreload(const std::string& preload);
// What the tap recorded under the scratch root, in order.
std::vector<RaisedEvent> raisedEvents(const std::string& rootDir);

}  // namespace kivtest
