#pragma once
// The Intel chipset SATA RAID controller (Lewisburg), a generic storage controller that differs only
// where the chipset does: the generic factory offers it through a class-metadata record registered
// when libkiv is loaded; its firmware is the platform version that `mdadm --detail-platform` lists
// for its PCI function; its ports are ordered by SCSI host number and cut to the platform's port
// count; its drive slots are numbered from the drives' ATA port numbers; its controller event texts
// name it; and it reconciles its drive lists in its own way (kivLewisburgSATARAIDSync.cpp).
//
// Runs on the storage manager's thread, under the controller's recursive lock where the generic
// controller takes it.
#include <cstddef>
#include <string>
#include <vector>

#include "kivStorageController.h"

class kivLewisburgSATARAIDController : public kivStorageController {
 public:
  kivLewisburgSATARAIDController();
  ~kivLewisburgSATARAIDController() override;

  // The generic discovery, with the caller's record reporting the protocol "SATA" (the controller's
  // own record keeps the generic text). Starts a fresh port ordering.
  int discoverInventory(kivStorageControllerInfo& out) override;
  // The version mdadm lists for this PCI location (malloc'ed, freed by the caller); null when none.
  char* discoverFirmwareVersion() override;
  // Orders and cuts the port lists once per discovery, then the generic computation.
  int computeControllerStatus() override;
  std::string formatControllerEventInfoString(STORAGE_EVENT_INFO_TYPE type) override;
  // Sets the drive's slot text from its ATA port number: 0, or -1 (slot "-1") when none.
  int discoverPhysicalDiskSlotNumber(kivDiskInfo& disk) override;
  void synchronizePhysicalDrivesInventory() override;

  // The drive's slot number by platform, or -1.
  int getDiskSlotNumberFromATADeviceNumber(kivDiskInfo& disk);
  // Ports the platform supports: 8 (JQ), 4 (WUTA), 0 (not recognised: no limit). Not the generic
  // controller's function of the same name, which its status computation keeps using.
  unsigned long getMaxSupportedControllerPorts();

  // The claim function of the class-metadata record: false when the model table has no SATA RAID
  // row for the ids; true with *out the new controller (one reference, the caller's), or true with
  // *out null when it could not be allocated.
  static bool claimDevice(unsigned int chipsetID, unsigned int boardID, std::string& pciLocation,
                          bool foundOnFirstPass, kivStorageController** out);
  // The refresh function of the record: this class caches nothing per discovery.
  static void refreshVendorInterfaceCache();

  // The port order: paths with a host number ("/host%d") by that number, then those without one, in
  // the order they came (the sort is stable). A strict weak ordering, so sorting with it is defined
  // whatever paths the list holds.
  static bool compareHostNumber(const std::string& a, const std::string& b);
  static bool comparePortHostNumber(const kivStorageControllerPortInfo& a,
                                    const kivStorageControllerPortInfo& b);

  // Forgets what the process keeps across controllers: the mdadm answer and the warning about an
  // unrecognised platform. For tests; the daemon never calls it.
  static void resetProcessWideState();

 protected:
  // The path list and the port records have been ordered and cut since discoverInventory began.
  bool isPortListNormalized = false;
};

// The version text mdadm lists for the PCI location (the first kept controller line that contains
// it), or null. The text belongs to the process-wide cache: mdadm runs once per process (again only
// after it could not be started), and the answer is kept.
const char* getMdadmPlatformFirmwareVersion(const std::string& pciLocation);

// One {controller text, version text} pair of the platform listing.
struct kivMdadmPlatformEntry {
  std::string controller;
  std::string version;
};

// The pairs of `mdadm --detail-platform` output, in order: each "Version : " line (while none is
// pending) waits for the next "Controller : " line; at most `maxEntries` pairs.
std::vector<kivMdadmPlatformEntry> parseMdadmDetailPlatform(const std::string& output,
                                                            size_t maxEntries = 10);
