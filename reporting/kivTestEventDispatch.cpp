// Test-event dispatch: an event-ID request names an event; the part of the system that owns the ID
// raises its injected test event, or, for the generic test event 708, this unit raises it itself.
#include <json/json.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "FCResourceManager.h"
#include "Logger.h"
#include "NICResourceManager.h"
#include "kivConfig.h"
#include "kivEvent.h"
#include "kivEventHandler.h"
#include "kivEventType.h"
#include "kivJsonAggregator.h"
#include "kivResourceManager.h"
#include "kivServer.h"
#include "kivUtils.h"

// The host and storage managers come with their own units; the dispatch reaches their test events
// as soon as the classes declare them.
#if __has_include("HostResourceManager.h")
#include "HostResourceManager.h"
#define KIV_HAVE_HOST_RESOURCE_MANAGER 1
#endif
#if __has_include("SASResourceManager.h")
#include "SASResourceManager.h"
#define KIV_HAVE_SAS_RESOURCE_MANAGER 1
#endif
#include <utility>

namespace {

// This unit's copy of the resource-type names.
const std::map<int, std::string> kivModuleNameMap = {
    {0, "FibreChannelDevices"}, {1, "HostOSInfo"},         {2, "StorageControllers"},
    {3, "EthernetDevices"},     {4, "NVMeControllers"},    {5, "GPUDevices"},
    {6, "InfiniBandDevices"},   {100, "ProcessorTelemetry"}, {101, "MemoryTelemetry"},
    {102, "NetworkTelemetry"},  {103, "StorageTelemetry"}, {104, "FileServiceTelemetry"},
    {105, "NumastatTelemetry"},
};

const char* const kNoLocation = "FFFFFFFFFFFFFFFF";

// 0 when the handler will send the event, 1 when it will drop it: the client is told the truth
// about an event that never left.
int filterOutcome(int id) {
  return (kivJsonAggregator::getInstance()->isInventorySent() ||
          kivEventHandler::passesBeforeInventory(id)) ? 0 : 1;
}

// Reads the ID as strtol does; an ID outside int is no event of this system.
int readEventId(const std::string& idText) {
  errno = 0;
  long value = std::strtol(idText.c_str(), nullptr, 10);
  if (errno == ERANGE || value > INT_MAX || value < INT_MIN) return -1;
  return static_cast<int>(value);
}

// The host manager's test event on an object of its own: true when the class offers one.
template <typename Manager>
auto raiseHostTestEvent(int id, int) -> decltype(std::declval<Manager&>().generateTestEvent(id), true) {
  Manager manager;
  manager.generateTestEvent(id);
  return true;
}
template <typename Manager>
bool raiseHostTestEvent(int, long) {
  return false;
}

// The storage manager's class-level test event: true when the class offers one.
template <typename Manager>
auto raiseStorageTestEvent(int id, const std::string& location, int)
    -> decltype(Manager::generateTestEvent(id, location, false), true) {
  Manager::generateTestEvent(id, location, false);
  return true;
}
template <typename Manager>
bool raiseStorageTestEvent(int, const std::string&, long) {
  return false;
}

int notWired(const char* manager, int id) {
  std::printf("No %s test event in this build: event %d not sent.\n", manager, id);
  std::fflush(stdout);
  return 1;
}

}  // namespace

int generateTestEvent(int id) {
  Json::Value data(Json::objectValue);
  data["EnabledResourceType"] = Json::Value(Json::arrayValue);
  data["OperationalResourceType"] = Json::Value(Json::arrayValue);
  kivConfig* config = kivConfig::getInstance();
  for (int type : {1, 2, 3, 0}) {
    if (!config->isResourceEnabled(type)) continue;
    const std::string& name = kivModuleNameMap.at(type);
    data["EnabledResourceType"].append(name);
    kivResourceManager* manager = kivFactory().createInstance(type);
    if (manager != nullptr && manager->isRunning()) data["OperationalResourceType"].append(name);
  }
  data["EventInfo"] = "KIV Test Event";
  data["Type"] = "Test Event";

  kivEvent event(id, "TESTEVENT", false, kivUtils().getTime(), data, "KIV-CLI");
  // The handler's own filter and JSON, sent from here so that the client learns whether the ZVK took
  // it (generateEvent keeps that to itself).
  if (filterOutcome(id) != 0) return 1;
  const std::string json = kivEventHandler::buildEventJson(event);
  CPlusPlusLogging::Logger* logger = CPlusPlusLogging::Logger::getInstance();
  if (logger->getLoglevel() <= 2) logger->info(json, "KIV_SERVER", __LINE__);
  return kivEventHandler::sendEventToZVK(json) == 0 ? 0 : 1;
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

  switch (getEventType(id)) {
    case KIV_EVENT_TYPE_GENERIC:
      return generateTestEvent(id);
    case KIV_EVENT_TYPE_HOST: {
#ifdef KIV_HAVE_HOST_RESOURCE_MANAGER
      int outcome = filterOutcome(id);
      if (raiseHostTestEvent<HostResourceManager>(id, 0)) return outcome;
#endif
      return notWired("host resource manager", id);
    }
    case KIV_EVENT_TYPE_NIC: {
      int outcome = filterOutcome(id);
      NICResourceManager manager;
      manager.generateTestEvent(id, location);
      return outcome;
    }
    case KIV_EVENT_TYPE_FC: {
      int outcome = filterOutcome(id);
      FCResourceManager manager;
      manager.generateTestEvent(id, location);
      return outcome;
    }
    case KIV_EVENT_TYPE_STORAGE: {
#ifdef KIV_HAVE_SAS_RESOURCE_MANAGER
      int outcome = filterOutcome(id);
      if (raiseStorageTestEvent<SASResourceManager>(id, location, 0)) return outcome;
#endif
      return notWired("storage resource manager", id);
    }
    default:
      std::printf("Invalid eventId.\n");
      std::fflush(stdout);
      return 1;
  }
}
