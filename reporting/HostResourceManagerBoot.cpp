// Boot detection of the host manager: compares the host's boot time with the start/stop record and
// tells the ZVK whether the host booted since the daemon last ran, and how the shutdown before that
// boot went. Then moves last_start forward so that the next run can tell the two kinds of shutdown
// apart, and makes the change persistent on the host.
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "HostResourceManager.h"
#include "kivEvent.h"
#include "kivEventHandler.h"
#include "kivJobManager.h"
#include "kivLogFormat.h"
#include "kivUtils.h"

namespace {

constexpr const char* kTag = "HOST_RM";

void sendHostEvent(int id) {
  kivEvent event(id, "NotApplicable", "Host", false, kivUtils().getTime(), "Not-Available", "KIV");
  kivEventHandler().generateEvent(event);
}

}  // namespace

int64_t HostResourceManager::readStartupValue(std::string key) {
  KIV_LOG_DEBUG(kTag, "content to match =%s", key.c_str());
  std::ifstream record(kivJobManager::recordPath());
  if (!record.is_open()) {
    KIV_LOG_ERROR(kTag, "Error occurred in opening kiv startup file");
    return 0;
  }
  KIV_LOG_DEBUG(kTag, "Successful in opening kiv startup file");
  int64_t value = 0;
  std::string word;
  while (record >> word) {
    if (word != key) continue;
    std::string next;
    if (record >> next) {
      // Leading digits only, as strtol reads them: "12abc" is 12, "abc" is 0.
      value = static_cast<int64_t>(std::strtoll(next.c_str(), nullptr, 10));
      KIV_LOG_DEBUG(kTag, "Found a match %ld", static_cast<long>(value));
    }
    break;
  }
  return value;
}

std::vector<int> HostResourceManager::bootEventsFor(int64_t bootTime, int64_t lastStart,
                                                    int64_t lastStop) {
  if (lastStart == 0 || lastStart == lastStop) return {};
  if (lastStart < lastStop) {
    if (bootTime > lastStop) return {359, 356};
    return {};
  }
  if (bootTime > lastStart) return {360, 356};
  return {};
}

void HostResourceManager::genOSBootLogic() {
  struct timespec pause = {static_cast<time_t>(timing().bootPause), 0};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }

  const int64_t boot = kivUtils().getSystemCurrentBootTime();
  const int64_t lastStart = readStartupValue("last_start");
  const int64_t lastStop = readStartupValue("last_stop");

  if (lastStart != 0 && lastStart < lastStop) {
    if (boot > lastStop)
      KIV_LOG_DEBUG(kTag, "In gen OS boot logic.Last shutdown was graceful.");
    else
      KIV_LOG_DEBUG(kTag, "KIV crashed in current boot so do nothing in point 2");
  } else if (lastStart != 0 && lastStart > lastStop) {
    if (boot > lastStart)
      KIV_LOG_DEBUG(kTag, "In gen OS boot logic.Last shutdown was not-graceful.");
    else
      KIV_LOG_DEBUG(kTag, "KIV crashed in current boot so do nothing in point 3");
  }
  // Each event is built (its own time) only after the one before it has been delivered.
  for (int id : bootEventsFor(boot, lastStart, lastStop)) sendHostEvent(id);

  bool readable;
  {
    std::ifstream probe(kivJobManager::recordPath());
    readable = probe.is_open();
  }
  if (readable) {
    const int64_t currentStart = readStartupValue("current_start");
    KIV_LOG_DEBUG(kTag,
                  "After sending OS boots events, we can set current_start to last_start otherwise "
                  "it will happen during KIV shutdown. And in case of crash it won't happen.");
    // With no current start the record keeps its content.
    if (currentStart != 0) kivJobManager::rewriteRecord("last_start", currentStart);
  }
  kivUtils().synchronizePersistentStorage();
}

void HostResourceManager::generateTestEvent(int eventId) {
  kivEvent event(eventId, "NotApplicable", "Host", false, kivUtils().getTime(), "Not-Available",
                 Json::Value(), "KIV-CLI");
  kivEventHandler().generateEvent(event);
}
