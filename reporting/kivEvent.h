#pragma once
// One event for the ZVK: what happened (event ID), where (physical location), who says so (source),
// when, and optional event-specific data. A plain value: producers fill one and hand it by value to
// kivEventHandler::generateEvent.
#include <json/json.h>

#include <string>

class kivEvent {
 public:
  // event ID, physical location, module name, service-event flag, event time, part number, source
  kivEvent(int eventID, std::string phyLoc, std::string moduleName, bool isServiceEvent, std::string eventTime,
           std::string partNum, std::string source);
  // event ID, module name, service-event flag, event time, variable data, source
  kivEvent(int eventID, std::string moduleName, bool isServiceEvent, std::string eventTime, Json::Value variableData,
           std::string source);
  // event ID, physical location, module name, service-event flag, event time, part number, variable
  // data, source
  kivEvent(int eventID, std::string phyLoc, std::string moduleName, bool isServiceEvent, std::string eventTime,
           std::string partNum, Json::Value variableData, std::string source);
  kivEvent(const kivEvent& other) = default;
  kivEvent& operator=(const kivEvent& other) = default;
  ~kivEvent() = default;

  int getEventID() const { return eventID; }
  std::string getEventTime() const { return eventTime; }
  bool getisServiceEvent() const { return isServiceEvent; }
  std::string getModuleName() const { return moduleName; }
  std::string getPartNum() const { return partNum; }
  std::string getPhyLoc() const { return phyLoc; }
  std::string getSource() const { return source; }
  Json::Value getVariableData() const { return variableData; }

 private:
  int eventID;
  std::string eventTime;
  bool isServiceEvent;
  std::string moduleName;
  std::string partNum;
  std::string phyLoc;
  std::string source;
  Json::Value variableData;  // null when not given
};
