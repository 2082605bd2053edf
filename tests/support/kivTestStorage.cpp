/*
 * Turns a JSON fixture into storage controllers and serves their inventories through the product's
 * controller and factory interfaces. A factory discovery reads the file, matches its entries to
 * existing controllers by id and gives each its part; the controller's own discovery methods then
 * build records from that copy. Controllers outlive a discovery, so current and previous lists can
 * be compared after the fixture changes. The factory's lock is taken before a controller's lock,
 * so controller code must not call the factory while holding its own.
 */
#include "kivTestStorage.h"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <sstream>

#include "kivPath.h"
#include "kivResourceStatus.h"

namespace kivtest {

namespace {

const char* const kDefaultFixture = "/sim/storage/controllers.json";

// An absent key and a value that is not a string both give the fallback: a Slot written as the
// number 3 reads as -1, so fixtures must quote it.
std::string text(const Json::Value& v, const char* key, const std::string& fallback = "") {
  return v.isMember(key) && v[key].isString() ? v[key].asString() : fallback;
}

KIV_RESOURCE_STATE stateOf(const Json::Value& v) {
  // Preset, so the state stays unknown if the conversion stores nothing.
  KIV_RESOURCE_STATE state = KIV_RESOURCE_STATE_UNKNOWN;
  kivResourceStateFromText(text(v, "State", "Unknown"), state);
  return state;
}

KIV_RESOURCE_HEALTH healthOf(const Json::Value& v) {
  KIV_RESOURCE_HEALTH health = KIV_RESOURCE_HEALTH_UNKNOWN;
  kivResourceHealthFromText(text(v, "Health", "Unknown"), health);
  return health;
}

kivDiskInfo driveFrom(const Json::Value& d) {
  kivDiskInfo drive;
  drive.setSerialNumber(text(d, "SerialNumber"));
  drive.setPartNumber(text(d, "PartNumber"));
  drive.setModel(text(d, "Model"));
  drive.setCapacityBytes(d.get("CapacityBytes", 0).asUInt64());
  drive.setProtocol(text(d, "Protocol"));
  drive.setManufacturer(text(d, "Manufacturer"));
  drive.setMediaType(text(d, "MediaType"));
  drive.setRevision(text(d, "Revision"));
  drive.setSlot(text(d, "Slot", "-1"));
  drive.setPhysicalLocation(text(d, "PhysicalLocation"));
  drive.setOSSCSILink(text(d, "Link"));
  drive.setEventInfoString(text(d, "EventInfo"));
  drive.setState(stateOf(d));
  drive.setHealth(healthOf(d));
  drive.setIfTempPageSupported(d.get("TempPage", true).asBool());
  return drive;
}

kivLogicalDiskInfo volumeFrom(const Json::Value& v) {
  kivLogicalDiskInfo volume;
  volume.setDurableName(text(v, "DurableName"));
  volume.setRAIDLevel(text(v, "RAIDLevel"));
  volume.setCapacityBytes(v.get("CapacityBytes", 0).asUInt64());
  // Without a Drives member this is a null value, which iterates as empty.
  for (const Json::Value& member : v["Drives"]) {
    std::string name = member.asString();
    volume.addPhysicalDisk(name);
  }
  volume.setDeviceName(text(v, "DeviceName"));
  volume.setLogicalDiskID(text(v, "LogicalDiskID"));
  volume.setState(stateOf(v));
  volume.setHealth(healthOf(v));
  return volume;
}

kivStorageEnclosureInfo enclosureFrom(const Json::Value& e) {
  kivStorageEnclosureInfo enclosure;
  enclosure.setSerialNumber(text(e, "SerialNumber"));
  enclosure.setPartNumber(text(e, "PartNumber"));
  enclosure.setModel(text(e, "Model"));
  enclosure.setFirmwareVersion(text(e, "FirmwareVersion"));
  enclosure.setType(text(e, "Type"));
  enclosure.setEnclosureType(
      static_cast<KIV_STORAGE_ENCLOSURE_TYPE>(e.get("EnclosureType", 0).asUInt()));
  enclosure.setBox(e.get("Box", -1).asInt());
  enclosure.setBayCount(e.get("BayCount", 0).asInt());
  enclosure.setSegmentCount(e.get("SegmentCount", 1).asInt());
  enclosure.setControllerPCILocation(text(e, "ControllerPCILocation"));
  enclosure.setPhysicalLocation(text(e, "PhysicalLocation"));
  enclosure.setState(stateOf(e));
  enclosure.setHealth(healthOf(e));
  return enclosure;
}

}  // namespace

// ---- Controller ----

FixtureStorageController::FixtureStorageController(std::string id) : id_(std::move(id)) {
  // All eight bits are set, so the controller matches every family mask except 0.
  familyFlags = 0xFF;
  newDevice = false;
}

// Only the fixture and the PCI address change here. The inventories stay, so the next discovery
// can tell what appeared or vanished.
void FixtureStorageController::setFixture(const Json::Value& fixture) {
  std::lock_guard<std::recursive_mutex> lock(ctlrLock);
  fixture_ = fixture;
  pciLocation = text(fixture, "pci");
}

// Reads fixture_ without locking, so callers must hold ctlrLock. With "fail" set to "drives", only
// the drive step returns -1.
bool FixtureStorageController::failing(const char* step) { return text(fixture_, "fail") == step; }

// Both fault checks come before any assignment, so after a failure or a throw the stored record
// and the caller's are as before.
int FixtureStorageController::discoverInventory(kivStorageControllerInfo& out) {
  std::lock_guard<std::recursive_mutex> lock(ctlrLock);
  if (failing("inventory")) return -1;
  if (fixture_.get("throwOnInventory", false).asBool()) throw std::runtime_error("fixture inventory fault");
  // A slow controller keeps the build running for this long.
  const int delayMs = fixture_.get("delayMs", 0).asInt();
  // The lock stays held during the sleep: with delayMs 500, another thread that needs this
  // controller's lock, such as a factory discovery calling setFixture, waits up to half a second.
  if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  const Json::Value& r = fixture_["record"];
  lastInventory = inventory;
  // A fresh record keeps a field dropped from the fixture from surviving out of the last build.
  kivStorageControllerInfo record;
  record.setModel(text(r, "Model"));
  record.setSerialNumber(text(r, "SerialNumber"));
  record.setPartNumber(text(r, "PartNumber"));
  record.setFirmwareVersion(text(r, "FirmwareVersion"));
  record.setManufacturer(text(r, "Manufacturer"));
  record.setProtocol(text(r, "Protocol"));
  record.setPhysicalLocation(text(r, "PhysicalLocation"));
  record.setDescription(text(r, "Description"));
  record.setState(stateOf(r));
  record.setHealth(healthOf(r));
  inventory = record;
  out = inventory;
  return 0;
}

int FixtureStorageController::discoverPhysicalDiskInventory(std::vector<kivDiskInfo>& out) {
  std::lock_guard<std::recursive_mutex> lock(ctlrLock);
  if (failing("drives")) return -1;
  // The old list is saved before the refill because synchronising compares the two. If the fixture
  // goes from drives A and B to A alone, the previous list holds both and the refilled one only A.
  lastPhysicalDrivesInventory = physicalDrivesInventory;
  physicalDrivesInventory.clear();
  for (const Json::Value& d : fixture_["drives"]) physicalDrivesInventory.push_back(driveFrom(d));
  synchronizePhysicalDrivesInventory();
  out.clear();
  // Placeholders for missing drives are held back from the caller but stay in the controller's
  // list, where currentDrives shows them.
  for (kivDiskInfo& drive : physicalDrivesInventory)
    if (!drive.getDeviceMissing()) out.push_back(drive);
  return 0;
}

int FixtureStorageController::discoverLogicalDiskInventory(std::vector<kivLogicalDiskInfo>& out) {
  std::lock_guard<std::recursive_mutex> lock(ctlrLock);
  if (failing("volumes")) return -1;
  // Deleted events arrive between discoveries and mark the record the controller holds.
  for (const Json::Value& name : fixture_["deletedEvents"])
    for (kivLogicalDiskInfo& volume : logicalDiskInventory)
      if (volume.getDurableName() == name.asString()) volume.setDeletedEventReceived(true);
  // Copied after the deleted events were applied, so the previous list carries their flags into
  // the synchronisation. Copying first would lose them, as the current list is rebuilt below.
  lastLogicalDiskInventory = logicalDiskInventory;
  logicalDiskInventory.clear();
  for (const Json::Value& v : fixture_["volumes"]) logicalDiskInventory.push_back(volumeFrom(v));
  synchronizeLogicalDiskInventory();
  // Unlike drives, volumes are handed out unfiltered, just as synchronising left them.
  out = logicalDiskInventory;
  return 0;
}

int FixtureStorageController::discoverStorageEnclosureInventory(
    std::vector<kivStorageEnclosureInfo>& out) {
  std::lock_guard<std::recursive_mutex> lock(ctlrLock);
  if (failing("enclosures")) return -1;
  // Enclosures have no previous list and no synchronisation; each discovery simply replaces them.
  storageEnclosureInventory.clear();
  for (const Json::Value& e : fixture_["enclosures"]) storageEnclosureInventory.push_back(enclosureFrom(e));
  out = storageEnclosureInventory;
  return 0;
}

bool FixtureStorageController::enableEvents() {
  std::lock_guard<std::recursive_mutex> lock(ctlrLock);
  ++enableCalls_;
  enabled_ = true;
  eventFlags = fixture_.get("eventFlags", 4).asUInt();
  return true;
}

bool FixtureStorageController::isEventsEnabled() {
  std::lock_guard<std::recursive_mutex> lock(ctlrLock);
  // The fixture can answer false even after enableEvents ran, while the event flags remain set.
  return enabled_ && fixture_.get("eventsEnabled", true).asBool();
}

bool FixtureStorageController::disableEvents() {
  std::lock_guard<std::recursive_mutex> lock(ctlrLock);
  enabled_ = false;
  eventFlags = 0;
  return true;
}

void FixtureStorageController::poll() {
  // Counted before the lock and the possible throw, so a poll that waits or fails is included.
  ++polls_;
  std::lock_guard<std::recursive_mutex> lock(ctlrLock);
  // A back-end fault during the device poll.
  if (fixture_.get("throwOnPoll", false).asBool()) throw std::runtime_error("fixture poll fault");
}

int FixtureStorageController::discoverPhysicalDiskStatus(kivDiskInfo& disk) {
  std::lock_guard<std::recursive_mutex> lock(ctlrLock);
  // The first refresh of a serial number creates its entry at 0 and makes it 1. Drives without a
  // serial number share one entry.
  ++statusRefreshes_[disk.getSerialNumber()];
  return 0;
}

std::vector<kivDiskInfo> FixtureStorageController::currentDrives() {
  std::lock_guard<std::recursive_mutex> lock(ctlrLock);
  return physicalDrivesInventory;
}

std::vector<kivDiskInfo> FixtureStorageController::previousDrives() {
  std::lock_guard<std::recursive_mutex> lock(ctlrLock);
  return lastPhysicalDrivesInventory;
}

std::vector<kivLogicalDiskInfo> FixtureStorageController::currentVolumes() {
  std::lock_guard<std::recursive_mutex> lock(ctlrLock);
  return logicalDiskInventory;
}

uint32_t FixtureStorageController::flags() {
  std::lock_guard<std::recursive_mutex> lock(ctlrLock);
  return eventFlags;
}

std::map<std::string, int> FixtureStorageController::statusRefreshes() {
  std::lock_guard<std::recursive_mutex> lock(ctlrLock);
  return statusRefreshes_;
}

// ---- Factory ----

FixtureStorageFactory* FixtureStorageFactory::getInstance() {
  static FixtureStorageFactory* instance = new FixtureStorageFactory();  // lives until exit
  return instance;
}

void FixtureStorageFactory::setFixturePath(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  fixturePath_ = path;
}

// Rereads the fixture and brings the controller list in line with it. A missing or unparsable file
// counts as a fixture without controllers, so the whole list is released; failDiscovery returns -1
// with the list untouched. Found controllers are appended to `out`, which is not cleared.
int FixtureStorageFactory::discoverControllers(std::vector<IkivStorageController*>& out) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  ++discoveries_;
  const std::string path = fixturePath_.empty() ? kivpath::rooted(kDefaultFixture) : fixturePath_;
  Json::Value fixture;
  std::ifstream in(path);
  if (in) {
    Json::CharReaderBuilder reader;
    std::string errors;
    // Drops whatever a failed parse left behind, so that half a fixture is not used.
    if (!Json::parseFromStream(reader, in, &fixture, &errors)) fixture = Json::Value();
  }
  if (fixture.get("failDiscovery", false).asBool()) return -1;

  std::vector<FixtureStorageController*> kept;
  for (const Json::Value& c : fixture["controllers"]) {
    const std::string id = text(c, "id");
    FixtureStorageController* found = nullptr;
    for (FixtureStorageController*& existing : controllers_) {
      if (existing != nullptr && existing->id() == id) {
        found = existing;
        // A matched entry is blanked, so what remains afterwards has vanished. With c0 and c1
        // listed and a fixture of c1 and c2, c1 is kept, c2 is created and c0 is released. An id
        // given twice finds no second match and gets a second controller.
        existing = nullptr;
        break;
      }
    }
    if (found == nullptr) found = new FixtureStorageController(id);
    found->setFixture(c);
    kept.push_back(found);
  }
  // Controllers gone from the fixture are removed as a factory removes vanished hardware.
  for (FixtureStorageController* gone : controllers_)
    if (gone != nullptr) kivControllerRelease(gone);
  controllers_ = kept;
  for (FixtureStorageController* controller : controllers_) {
    // This reference is the caller's, on top of the one the list holds, and the caller must
    // release it.
    kivControllerAddReference(controller);
    out.push_back(controller);
  }
  return 0;
}

void FixtureStorageFactory::getControllers(uint8_t familyMask, std::vector<IkivStorageController*>& out) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  for (FixtureStorageController* controller : controllers_) {
    // A controller that shares no bit with the mask is skipped, so a mask of 0 hands out nothing.
    if ((controller->getFamilyFlags() & familyMask) == 0) continue;
    kivControllerAddReference(controller);
    out.push_back(controller);
  }
}

void FixtureStorageFactory::shutdownFactory() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  ++shutdowns_;
  // Shutting down only switches events off; the controllers and the list's references stay until
  // deleteControllers or a later discovery drops them.
  for (FixtureStorageController* controller : controllers_) controller->disableEvents();
}

void FixtureStorageFactory::poll() { ++polls_; }

void FixtureStorageFactory::deleteControllers(uint8_t familyMask) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  std::vector<FixtureStorageController*> kept;
  for (FixtureStorageController* controller : controllers_) {
    // Gives up only the list's own reference; references handed out earlier are still to be
    // released by their holders.
    if ((controller->getFamilyFlags() & familyMask) != 0)
      kivControllerRelease(controller);
    else
      kept.push_back(controller);
  }
  controllers_ = kept;
}

std::vector<std::tuple<uint32_t, uint32_t>>& FixtureStorageFactory::getSupportedControllerModels() {
  return models_;
}

FixtureStorageController* FixtureStorageFactory::controller(const std::string& id) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  for (FixtureStorageController* c : controllers_)
    if (c->id() == id) return c;
  return nullptr;
}

void FixtureStorageFactory::reset() {
  // The mask 0xFF covers the flags of every fixture controller, so the list ends up empty.
  deleteControllers(0xFF);
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // With no path set, the next discovery goes back to the default file under the root.
  fixturePath_.clear();
  polls_ = 0;
  shutdowns_ = 0;
  discoveries_ = 0;
}

void registerFixtureStorageFactory() {
  // The static object registers the factory when it is constructed, on the first call; later calls
  // do nothing.
  static kivRegistryManager<IkivStorageControllerFactory*> registration(
      FixtureStorageFactory::getInstance());
  (void)registration;
}

void writeStorageFixture(const ScratchRoot& root, const Json::Value& fixture) {
  Json::StreamWriterBuilder writer;
  root.replace(kDefaultFixture, Json::writeString(writer, fixture));
}

Json::Value fixtureDrive(const std::string& serial, const std::string& slot,
                         const std::string& location, const std::string& state,
                         const std::string& health) {
  Json::Value d(Json::objectValue);
  d["SerialNumber"] = serial;
  d["Slot"] = slot;
  d["PhysicalLocation"] = location;
  d["State"] = state;
  d["Health"] = health;
  // The slot becomes the SCSI target: slot 3 gives 0:0:3:0. Drives in the same slot therefore
  // share a link unless the test changes it.
  d["Link"] = "/sys/class/scsi_device/0:0:" + slot + ":0";
  d["Model"] = "ST91000640NS";
  d["Manufacturer"] = "SEAGATE";
  d["MediaType"] = "HDD";
  d["Protocol"] = "SAS";
  d["Revision"] = "SN03";
  // The capacity does not fit in 32 bits; driveFrom reads it back as a 64-bit value.
  d["CapacityBytes"] = Json::UInt64(1000204886016ULL);
  return d;
}

}  // namespace kivtest
