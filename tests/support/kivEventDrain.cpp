/*
 * Raises a marker event and polls until it arrives last, which shows that the earlier events are
 * in; also takes flags under the service guard.
 */
#include "kivEventDrain.h"

#include <unistd.h>

#include "SASResourceManager.h"
#include "kivEvent.h"
#include "kivEventHandler.h"
#include "kivServiceThread.h"

namespace kivtest {

namespace {
constexpr int kMarker = 9999;
}

std::vector<Json::Value> drainEventObjects(const ZvkSim& zvk, size_t& seen) {
  kivEventHandler().generateEvent(kivEvent(kMarker, "MARKER", false, "now", Json::Value(), "TEST"));
  std::vector<Json::Value> events;
  for (int i = 0; i < 300; ++i) {
    events = zvk.eventObjects();
    // The size check matters: the previous drain's marker may still be last and would end the wait
    // at once.
    if (events.size() > seen && events.back()["ID"].asInt() == kMarker) break;
    ::usleep(10000);
  }
  std::vector<Json::Value> out;
  for (size_t i = seen; i < events.size(); ++i)
    if (events[i]["ID"].asInt() != kMarker) out.push_back(events[i]);
  // Counts markers too, as it indexes the unfiltered list.
  seen = events.size();
  return out;
}

bool takeStorageFlag(bool& flag) {
  kivServiceThread::Guard held(SASResourceManager::service());
  const bool value = flag;
  flag = false;
  return value;
}

}  // namespace kivtest
