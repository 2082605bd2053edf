#pragma once
// One MegaRAID controller as the storage library reports it. The factory
// (kivMegaRAIDControllerFactory.h) creates it, names it by the controller's serial number and keeps it
// from one discovery pass to the next, so its records and the event state in them persist across
// cache builds. Every discovery reads the library's inventory cache (kivStoreLibInterface.h), which
// discoverInventory rebuilds first.
//
// Lock order: the factory lock, the controller lock (ctlrLock, recursive), then the library's cache
// lock (inside its readers and builds). The registration lock is taken with neither of the first two
// held.
//
// Event registration: one registration of the process for all controllers
// (kivMegaRAIDEventRegistration.h), made by the first enableEvents after the library is initialised,
// made again for the library's current controller list by the first enableEvents after the factory
// found controllers come or go, and withdrawn when the last controller object is removed or the
// factory shuts down, under the registration lock but with neither the factory's nor a controller's
// lock held. Only the storage manager's thread creates, removes and enables controllers; the last
// reference of a removed controller may be dropped on the library's event thread, and its deletion
// takes no lock.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "kivMegaRAIDEventRegistration.h"
#include "kivSASLSIEvent.h"
#include "kivStoreLibInterface.h"
#include "kivStorageController.h"

class kivMegaRAIDController : public kivStorageController {
 public:
  // Family KIV_STORAGE_FAMILY_MEGARAID, one reference (the creator's), empty name.
  kivMegaRAIDController();
  ~kivMegaRAIDController() override;

  // Rebuilds the library's whole cache, then fills the controller record from this controller's
  // cached record: 0, or -1 (record and out unchanged) when the library cannot be used.
  int discoverInventory(kivStorageControllerInfo& out) override;
  // The drives and volumes of this controller in the library's cache; placeholders of vanished ones
  // stay in the controller's lists but not in out. Always 0.
  int discoverPhysicalDiskInventory(std::vector<kivDiskInfo>& out) override;
  int discoverLogicalDiskInventory(std::vector<kivLogicalDiskInfo>& out) override;

  // Sets the event flags (ports and drives are reported by library events, events enabled) and
  // registers the process's event callback when it is not registered yet, or registers it anew when
  // the controllers changed since. Called without the factory's or a controller's lock. Always true.
  bool enableEvents() override;
  // Whether the process's event registration is in force.
  bool isEventsEnabled() override;
  // Nothing: the registration serves every controller and goes with the last one.
  bool disableEvents() override;
  void poll() override;
  // Marks the controller removed, withdraws the event registration when it was the last controller
  // object, and releases the factory's reference (the object may be gone on return). Called with
  // neither the factory lock nor this controller's lock held.
  void processDeviceRemoval() override;
  void processDeviceAddition(IkivStorageController* previous) override;
  // Drive status comes from the library's cache and its events: nothing to refresh.
  int discoverPhysicalDiskStatus(kivDiskInfo& disk) override;

  // Identity: the serial number (the factory's key), whether the last discovery pass reported it,
  // and the library's controller id (low 24 bits).
  virtual std::string getDeviceName();
  virtual void setDeviceName(std::string name);
  virtual bool getDeviceDetected();
  virtual void setDeviceDetected(bool detected);
  uint32_t getControllerId() const { return controllerId; }
  void setControllerId(uint32_t id) { controllerId = id; }

  // Library health code (1 OK, 2 Warning, 3 Unknown, 4 Critical) as a health; anything else Unknown.
  static KIV_RESOURCE_HEALTH getHealthEnum(int code);
  // A library state text as a state: the display text it equals, ignoring case; Unknown for none.
  static KIV_RESOURCE_STATE getStateEnum(const std::string& text);

  // Drive event on a state change: 540 back from Offline or Failed to Online, Rebuild or
  // Unconfigured bad; 538 (service) the other way. 1 when an event was raised.
  int generateEventOnStatusChange(kivDiskInfo* current, kivDiskInfo* previous);
  // Volume event on a health change: 683 back to OK, 681 (service) to Critical. 1 when raised.
  int generateEventOnStatusChange(kivLogicalDiskInfo* current, kivLogicalDiskInfo* previous);

  // Fills a drive record from the library's record of it. The caller holds the controller lock.
  void discoverPhysicalDiskAttributes(kivDiskInfo& drive, const PD_INFO& record);
  // Appends copies of the volume's member drives found in the current drive list, in member order.
  // The caller holds the controller lock. Always 0.
  int getPhyDiskListForLD(kivLogicalDiskInfo& volume, std::vector<kivDiskInfo>& out);

  // Turns one library event about this controller into the records' new status and the system's
  // storage event, or drops it; holds the controller lock throughout. Called by handleEvent only,
  // on the library's event thread.
  void analyzeAndGenerateEvent(KIV_SAS_EVENT_DETAIL* event);
  // The consistency-check state machine of a volume: true when the event code belongs to the
  // consistency-check family (whether or not it raised an event), false with nothing changed
  // otherwise. The caller holds the controller lock; the volume is one of the current list.
  bool processConsistencyCheckEvents(kivLogicalDiskInfo& volume, KIV_SAS_EVENT_DETAIL* event);

  // Event texts: "[Msg # 0x....] description" with the closing sentence; the second form puts a
  // detail sentence before it, the third a detail in parentheses when there is one.
  static std::string getAddEventInfo(const KIV_SAS_EVENT_DETAIL* event);
  static std::string getAddEventInfo(const KIV_SAS_EVENT_DETAIL* event, const std::string& detail);
  static std::string getAddEventInfoWithOptionalDetail(const KIV_SAS_EVENT_DETAIL* event,
                                                       const std::string& detail);

  // The registration the controllers use (the library's own by default); tests put their own in,
  // null puts the library's back. Returns the one it replaces.
  static IkivMegaRAIDEventRegistration* setEventRegistration(IkivMegaRAIDEventRegistration* r);
  // Controller objects not removed yet, and whether the event registration is in force.
  static int32_t getTotalControllers();
  static bool getEventRegistered();
  // The factory found controllers that came or went: the next enableEvents registers anew.
  static void markControllersChanged();
  // Withdraws the event registration in force (waiting for running callbacks, which deliver what
  // they hold). Called without the factory's or a controller's lock.
  static void withdrawEventRegistration();

 protected:
  // Step of discoverInventory after the cache rebuild: the controller record from the library's
  // record of this controller (a record of controller id 0xFFFFFFFF when it is not cached).
  void fillInventory(const CTRL_INFO& record);

  std::string deviceName;
  bool deviceDetected = false;
  uint32_t controllerId = 0;

  // Lowers totalLSICtrls unless it is 0 already; the count now.
  static int32_t lowerControllerCount();
  // Withdraws the registration in force; the caller holds registrationLock.
  static void withdrawRegistration();

  // The four procedures of the event analysis, by locale, and their events. The caller holds the
  // controller lock; forwardAll is the configuration's ForwardAllMegaRAIDCriticalOrHigherEvents.
  void analyzeVolumeEvent(KIV_SAS_EVENT_DETAIL* event, bool forwardAll);
  void analyzeDriveEvent(KIV_SAS_EVENT_DETAIL* event, bool forwardAll);
  void analyzeInsertedDrive(KIV_SAS_EVENT_DETAIL* event);
  void analyzeControllerEvent(KIV_SAS_EVENT_DETAIL* event, bool forwardAll);
  void analyzeBatteryEvent(KIV_SAS_EVENT_DETAIL* event);
  // Volume event (681, 683) with its member drives: the event text is stored in the volume first.
  void raiseVolumeEvent(int eventID, kivLogicalDiskInfo& volume, const std::string& text);
  void raiseDriveEvent(int eventID, bool service, kivDiskInfo& drive, KIV_SAS_EVENT_DETAIL* event);
  void raiseControllerEvent(int eventID, bool service, KIV_SAS_EVENT_DETAIL* event);

  // Process-wide state of the class. totalLSICtrls counts the controller objects that exist and are
  // not removed yet: the registration goes when the last of them is removed, never while one remains,
  // and the count never goes below zero.
  static std::mutex registrationLock;  // serialises the registration calls and their decisions
  static std::atomic<int32_t> totalLSICtrls;
  static std::atomic<bool> isAENRegistered;
  static std::atomic<bool> controllersChanged;  // since the registration in force was made
  static std::atomic<bool> isLSILibLoaded;  // the library was initialised by discoverInventory
};

// The callback of the library's event registration, on the library's event thread: finds the
// MegaRAID controllers whose serial number the event names and has each analyse it. The record
// stays the caller's.
void handleEvent(KIV_SAS_EVENT_DETAIL* event);

// "0x" and the value in lower-case hexadecimal, at least four digits (91 gives "0x005b").
template <typename T>
std::string int_to_hex(T value);
