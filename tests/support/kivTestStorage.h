#pragma once
// A storage back-end for tests: a controller factory and controllers whose controllers, drives,
// volumes and enclosures come from a JSON fixture file that the test rewrites between builds. The
// factory goes into the real factory registry, so the storage manager polls it as it would the
// MegaRAID factory. It is a test double, not a product back-end.
//
// Fixture (default <KIV_ROOT>/sim/storage/controllers.json):
//   {"failDiscovery": false,
//    "controllers": [{
//       "id": "c0", "pci": "0000:3b:00.0",
//       "eventFlags": 4,           // flags set by enableEvents (4 events, 7 MegaRAID-like, 0 none)
//       "eventsEnabled": true,     // what isEventsEnabled answers once enableEvents ran
//       "delayMs": 0,              // discoverInventory takes this long (a slow build)
//       "throwOnPoll": false,      // poll throws std::runtime_error (a back-end fault)
//       "throwOnInventory": false, // discoverInventory throws std::runtime_error
//       "fail": "",                // "inventory", "drives", "volumes" or "enclosures": that
//                                  // discovery step returns -1
//       "record": {"Model": .., "SerialNumber": .., "PartNumber": .., "FirmwareVersion": ..,
//                  "Manufacturer": .., "Protocol": .., "PhysicalLocation": .., "Description": ..,
//                  "State": "Running", "Health": "OK"},
//       "drives": [{"SerialNumber", "PartNumber", "Model", "CapacityBytes", "Protocol",
//                   "Manufacturer", "MediaType", "Revision", "Slot", "PhysicalLocation",
//                   "Link", "State", "Health", "EventInfo", "TempPage": true}],
//       "volumes": [{"DurableName", "RAIDLevel", "CapacityBytes", "Drives": [..], "DeviceName",
//                    "LogicalDiskID", "State", "Health"}],
//       "deletedEvents": ["durable name", ..],  // volume-deleted events received since the last
//                                               // discovery (flag set on the current record)
//       "enclosures": [{"SerialNumber", "PartNumber", "Model", "FirmwareVersion", "Type",
//                       "EnclosureType": 1, "Box", "BayCount", "SegmentCount",
//                       "ControllerPCILocation", "PhysicalLocation", "State", "Health"}]}]}
// Drive and volume discovery follow the MegaRAID back-end: the current list becomes the previous
// one, the list is refilled, synchronised, and handed out without drive placeholders.
#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "kivStorageController.h"
#include "kivStorageControllerFactory.h"
#include "kivTestSupport.h"

namespace kivtest {

class FixtureStorageController : public kivStorageController {
 public:
  explicit FixtureStorageController(std::string id);

  // Takes this controller's part of the fixture (under the controller lock).
  void setFixture(const Json::Value& fixture);
  const std::string& id() const { return id_; }

  int discoverInventory(kivStorageControllerInfo& out) override;
  int discoverPhysicalDiskInventory(std::vector<kivDiskInfo>& out) override;
  int discoverLogicalDiskInventory(std::vector<kivLogicalDiskInfo>& out) override;
  int discoverStorageEnclosureInventory(std::vector<kivStorageEnclosureInfo>& out) override;
  bool enableEvents() override;
  bool isEventsEnabled() override;
  bool disableEvents() override;
  void poll() override;
  int discoverPhysicalDiskStatus(kivDiskInfo& disk) override;

  // What the controller keeps: current lists with placeholders, the previous lists.
  std::vector<kivDiskInfo> currentDrives();
  std::vector<kivDiskInfo> previousDrives();
  std::vector<kivLogicalDiskInfo> currentVolumes();
  uint32_t flags();
  int polls() const { return polls_.load(); }
  int enableCalls() const { return enableCalls_.load(); }
  // Status refreshes per drive serial number.
  std::map<std::string, int> statusRefreshes();

 private:
  bool failing(const char* step);

  std::string id_;
  Json::Value fixture_;
  bool enabled_ = false;
  std::atomic<int> polls_{0};
  std::atomic<int> enableCalls_{0};
  std::map<std::string, int> statusRefreshes_;
};

class FixtureStorageFactory final : public IkivStorageControllerFactory {
 public:
  static FixtureStorageFactory* getInstance();

  int discoverControllers(std::vector<IkivStorageController*>& out) override;
  void getControllers(uint8_t familyMask, std::vector<IkivStorageController*>& out) override;
  void shutdownFactory() override;
  void poll() override;
  void deleteControllers(uint8_t familyMask) override;
  std::vector<std::tuple<uint32_t, uint32_t>>& getSupportedControllerModels() override;

  // The fixture file read at each discovery; empty: <KIV_ROOT>/sim/storage/controllers.json.
  void setFixturePath(const std::string& path);
  // A controller of the list by fixture id (no reference added; valid while it is listed), or null.
  FixtureStorageController* controller(const std::string& id);
  int polls() const { return polls_.load(); }
  int shutdowns() const { return shutdowns_.load(); }
  int discoveries() const { return discoveries_.load(); }
  // Forgets every controller and counter (between tests).
  void reset();

 private:
  FixtureStorageFactory() = default;

  std::recursive_mutex lock_;
  std::vector<FixtureStorageController*> controllers_;  // one reference per entry
  std::string fixturePath_;
  std::vector<std::tuple<uint32_t, uint32_t>> models_{{0x005D1000u, 0u}};
  std::atomic<int> polls_{0};
  std::atomic<int> shutdowns_{0};
  std::atomic<int> discoveries_{0};
};

// Registers the fixture factory in the factory registry (once per process; call before any storage
// manager runs).
void registerFixtureStorageFactory();
// Writes the fixture where the factory reads it by default, in one step: a discovery that runs
// meanwhile reads the old controllers or the new, never an empty or half-written file.
void writeStorageFixture(const ScratchRoot& root, const Json::Value& fixture);
// A drive fixture entry.
Json::Value fixtureDrive(const std::string& serial, const std::string& slot,
                         const std::string& location, const std::string& state = "Running",
                         const std::string& health = "OK");

}  // namespace kivtest
