// Test-event dispatch: an event-ID request names an event; the part of the system that owns the ID
// raises its injected test event through the raiser it registered (kivTestEventRegistry), or, for
// the generic test event 708, this unit raises it itself.
#include <json/json.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kivConfig.h"
#include "kivEvent.h"
#include "kivEventHandler.h"
#include "kivEventType.h"
#include "kivModuleNames.h"
#include "kivResourceManager.h"
#include "kivServer.h"
#include "kivUtils.h"

namespace {

const char* const kNoLocation = "FFFFFFFFFFFFFFFF";

// Reads the ID as strtol does; an ID outside int is no event of this system.
int readEventId(const std::string& idText) {
  errno = 0;
  long value = std::strtol(idText.c_str(), nullptr, 10);
  if (errno == ERANGE || value > INT_MAX || value < INT_MIN) return -1;
  return static_cast<int>(value);
}

// Runs a manager's test event and tells whether every event it raised reached the ZVK: 1 when it
// raised none, when the handler dropped one before the first inventory, or when a send failed.
template <typename Raise>
int raisedOutcome(Raise raise) {
  kivEventHandler::resetThreadOutcome();
  raise();
  const kivEventHandler::ThreadOutcome outcome = kivEventHandler::threadOutcome();
  return (outcome.raised > 0 && outcome.delivered == outcome.raised) ? 0 : 1;
}

}  // namespace

int generateTestEvent(int id) {
  Json::Value data(Json::objectValue);
  data["EnabledResourceType"] = Json::Value(Json::arrayValue);
  data["OperationalResourceType"] = Json::Value(Json::arrayValue);
  kivConfig* config = kivConfig::getInstance();
  for (int type : kivFactory::kManagerOrder) {
    if (!config->isResourceEnabled(type)) continue;
    const char* name = kivModuleName(type);
    data["EnabledResourceType"].append(name);
    kivResourceManager* manager = kivFactory().createInstance(type);
    if (manager != nullptr && manager->isRunning()) data["OperationalResourceType"].append(name);
  }
  data["EventInfo"] = "KIV Test Event";
  data["Type"] = "Test Event";

  kivEvent event(id, "TESTEVENT", false, kivUtils().getTime(), data, "KIV-CLI");
  // The handler's filter applies; its status tells the client whether the ZVK took the event.
  return kivEventHandler().generateEvent(event);
}

int sendTestEventWithEventId(char* text) {
  const std::string request = text != nullptr ? text : "";
  std::string idText = request;
  std::string location = kNoLocation;
  const size_t blank = request.find(' ');
  if (blank != std::string::npos) {
    idText = request.substr(0, blank);
    location = request.substr(blank + 1);
  }
  const int id = readEventId(idText);

  const int type = getEventType(id);
  if (type == KIV_EVENT_TYPE_GENERIC) return generateTestEvent(id);
  // An ID outside the table, or of a type that no part of the system raises.
  const kivTestEventRegistry::Raiser raise = kivTestEventRegistry::raiser(type);
  if (raise == nullptr) {
    std::printf("Invalid eventId.\n");
    std::fflush(stdout);
    return 1;
  }
  return raisedOutcome([raise, id, &location] { raise(id, location); });
}
