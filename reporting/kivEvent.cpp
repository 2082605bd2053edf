/*
 * Fills an event's fields through three constructors; a string that a form does not take stays
 * empty. The form without variable data delegates to the full one with a JSON null, which
 * buildEventJson reads as nothing to send. The form without a location leaves phyLoc empty, so its
 * JSON carries no PhysicalLocation.
 */
#include "kivEvent.h"

#include <utility>

kivEvent::kivEvent(int id, std::string location, std::string module, bool service, std::string time,
                   std::string part, std::string src)
    : kivEvent(id, std::move(location), std::move(module), service, std::move(time), std::move(part),
               Json::Value(Json::nullValue), std::move(src)) {}

kivEvent::kivEvent(int id, std::string module, bool service, std::string time, Json::Value data, std::string src)
    : eventID(id),
      eventTime(std::move(time)),
      isServiceEvent(service),
      moduleName(std::move(module)),
      source(std::move(src)),
      variableData(std::move(data)) {}

kivEvent::kivEvent(int id, std::string location, std::string module, bool service, std::string time,
                   std::string part, Json::Value data, std::string src)
    : eventID(id),
      eventTime(std::move(time)),
      isServiceEvent(service),
      moduleName(std::move(module)),
      partNum(std::move(part)),
      phyLoc(std::move(location)),
      source(std::move(src)),
      variableData(std::move(data)) {}
