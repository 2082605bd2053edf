#pragma once
// The Fibre Channel resource manager (resource type 0): the host's Fibre Channel adapters, read
// through the HBA API loader (kivHbaLoader.h) into kivFCDeviceInfo records, their entries of the
// inventory section FibreChannelDevices, a port-state check between builds, and an event when an
// adapter's health changes from one build to the next.
//
// Builds, port checks and events run on the manager's thread; every build and every port check
// loads the vendor libraries and discovers the adapters afresh, and a stop ends either between two
// vendor calls. A build that cannot read the adapters (no library loaded, no adapter opened) keeps
// the section as it was; one whose libraries report no adapter empties it.
#include <json/json.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kivAdapterResourceManager.h"
#include "kivFCDeviceInfo.h"
#include "kivHbaApi.h"

class FCResourceManager final : public kivAdapterResourceManager {
 public:
  // The process-wide manager, created on first use and destroyed at process exit.
  static FCResourceManager* getInstance();

  // A separate object (the request server makes one per test event): starts no thread, reads
  // nothing.
  FCResourceManager();
  ~FCResourceManager();

  // Fills the Fibre Channel name maps, then runs the refresh loop until the manager is stopped.
  void init() override;

  // Raises one injected Fibre Channel event with this ID and physical location, delivered before it
  // returns. Reads no adapter and no member of the manager.
  void generateTestEvent(int id, std::string location);

  // A copy of the adapters of the last build; empty while a build runs.
  std::vector<kivFCDeviceInfo> getFCInventory();

  // ---- Discovery (on the manager's thread) ----
  // Loads the vendor libraries: false (a warning) when hba.conf cannot be used; the caller then
  // empties the adapter list.
  bool loadLibrary();
  // Counts the adapters of the loaded libraries into NumFcaEntries.
  void discoverInstances();
  // Opens the adapter of the record's index: 0 with the handle and name stored, 1 on failure
  // (nothing is then open).
  int openAdapter(kivFCDeviceInfo& record);
  void closeAdapter(uint32_t handle);
  // Reads the opened adapter's attributes into the record: 0, or 1 when its adapter attributes
  // cannot be read (the record keeps its defaults). At most the first 64 ports an adapter claims are
  // read; once a stop is asked nothing is read.
  int getFcHbaData(kivFCDeviceInfo& record);
  // The port-state check: true when an adapter's port state differs from what the last build read.
  // A stop ends it between adapters (false: no build follows).
  bool waitOnPortState(int adapterCount);

  static std::string WWNtoString(const HBA_UINT8* wwn);
  // The maker's part number of an adapter model; `partNumber` is left as passed when none matches.
  static void getFcaHostCntlrPartNumber(std::string model, std::string& partNumber);
  // (physical location, description) of the card at a PCI address.
  static std::pair<std::string, std::string> getOemValues(std::string pciAddress);
  static KIV_RESOURCE_STATE getState(int portState);
  static KIV_RESOURCE_HEALTH getHealth(KIV_RESOURCE_STATE state);

  // ---- Inventory JSON and events ----
  static void jsonInventory(Json::Value& out, kivFCDeviceInfo& record);
  // (display text of the previous state, event ID); ID 0 for no event.
  std::pair<std::string, int> compareStatus(std::string wwnn, KIV_RESOURCE_HEALTH health,
                                            KIV_RESOURCE_STATE state);
  static std::string getDescription(int eventId);
  static Json::Value getVariableData(kivFCDeviceInfo record, int eventId);

  // The adapter count of the last discovery (grown by a record's extra-port count).
  int NumFcaEntries = 0;
  int NumAdapters = 0;

 protected:
  Collected collectInventory() override;
  bool probeForChange() override;

 private:
  // The inventory entries of fcDevices (every adapter, none when there are none).
  std::vector<Json::Value> createJsonStringUsingJsonCpp();
  void raisePortEvent(kivFCDeviceInfo& record, int eventId);

  std::vector<kivFCDeviceInfo> fcDevices;      // adapters of the last build, in adapter order
  std::vector<kivFCDeviceInfo> prevFcDevices;  // the list a build began with (when not empty)
  std::map<int, KIV_RESOURCE_STATE> portStateMap;  // adapter index -> state the last build read
  bool loadFailureLogged_ = false;  // the last load failed and said so
  std::set<std::string> portLimitLogged_;  // adapters whose port claim beyond the bound was logged
};
