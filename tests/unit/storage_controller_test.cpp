// The generic storage controller: reference counting and removal, its recursive lock, accessors and
// defaults, claim and identity, port facts from sysfs, and the port and controller status rules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "IkivStorageController.h"
#include "PCIeManufacturerResolver.h"
#include "SASResourceManager.h"
#include "kivPhysLocInterface.h"
#include "kivStorageController.h"
#include "kivStorageModels.h"
#include "kivTestSupport.h"

namespace {

// Scratch file tree shared by all the tests here: they write files under sysfs paths, and the
// controller code reads those paths back from it. The tests don't remove what they write, so a
// test that depends on a file being present or absent uses host names that no other test writes
// to, such as host20 or state0. A new test must keep to that.
kivtest::ScratchRoot gRoot;

// Opens the protected members to the tests and counts destructions.
class TestController : public kivStorageController {
 public:
  // With a null counter, as in the tests that put the controller on the stack, destruction goes
  // uncounted.
  explicit TestController(std::atomic<int>* deleted = nullptr) : deleted_(deleted) {}
  ~TestController() override {
    // Counting in the destructor lets a test see a deletion without touching the freed object.
    if (deleted_ != nullptr) deleted_->fetch_add(1);
  }
  using kivStorageController::eventFlags;
  using kivStorageController::inventory;
  using kivStorageController::lastInventory;
  using kivStorageController::lastPhysicalDrivesInventory;
  using kivStorageController::logicalDiskInventory;
  using kivStorageController::physicalDrivesInventory;
  using kivStorageController::storageEnclosureInventory;
  using kivStorageController::lastLogicalDiskInventory;
  using kivStorageController::ctlrLock;
  using kivStorageController::deviceNameMap;

 private:
  // Not owned. It points at a local of the test, which has to outlive the controller because the
  // destructor writes through it.
  std::atomic<int>* deleted_;
};

// Fills in only the host path and the state; a test that needs a given health sets it itself. The
// path matters: the port status code finds the host's state file through the record's OS instance
// name, even when the controller's own port list is empty.
kivStorageControllerPortInfo portRecord(const std::string& host, KIV_RESOURCE_STATE state) {
  kivStorageControllerPortInfo p;
  p.setOSInstanceName(host);
  p.setState(state);
  return p;
}

// Health is OK whatever the state, so a later CRITICAL can only come from the code under test.
kivDiskInfo drive(const std::string& serial, KIV_RESOURCE_STATE state) {
  kivDiskInfo d;
  d.setSerialNumber(serial);
  d.setState(state);
  d.setHealth(KIV_RESOURCE_HEALTH_OK);
  return d;
}

}  // namespace

// A new controller starts with one reference, its creator's. Two more make 3, and the releases
// take it through 2 and 1 to 0. Only the release that deletes returns true, and after it the
// pointer must not be used.
TEST(StorageControllerReferences, LastReleaseDeletes) {
  std::atomic<int> deleted{0};
  auto* c = new TestController(&deleted);
  EXPECT_EQ(c->refCount.load(), 1);
  EXPECT_FALSE(c->removePending.load());
  kivControllerAddReference(c);
  kivControllerAddReference(c);
  EXPECT_EQ(c->refCount.load(), 3);
  EXPECT_FALSE(kivControllerRelease(c));
  EXPECT_FALSE(kivControllerRelease(c));
  EXPECT_EQ(deleted.load(), 0);
  EXPECT_TRUE(kivControllerRelease(c));
  EXPECT_EQ(deleted.load(), 1);
}

// A list handed out by a factory gives its references back when it goes, also when its holder's
// scope ends by an exception; release() gives them back early and empties it.
TEST(StorageControllerReferences, ListOwnerReleasesItsEntries) {
  std::atomic<int> deleted{0};
  auto* kept = new TestController(&deleted);     // the factory's list keeps its reference
  auto* removed = new TestController(&deleted);  // the factory lets go of this one meanwhile
  // Acts as a factory would: it takes the reference before storing the pointer, so each entry in
  // the list stands for exactly one reference that the list later gives back.
  auto handOut = [](kivControllerList& list, std::initializer_list<TestController*> controllers) {
    for (TestController* c : controllers) {
      kivControllerAddReference(c);
      list.entries().push_back(c);
    }
  };
  {
    kivControllerList list;
    handOut(list, {kept, removed});
    EXPECT_EQ(list.size(), 2u);
    // Goes from 2 to 1, so the object lives on through the list alone until the scope closes.
    EXPECT_FALSE(kivControllerRelease(removed));  // the factory's reference
  }
  // The list's destructor took this one from 2 back to 1, while the removed one went from 1 to 0
  // and was deleted.
  EXPECT_EQ(kept->refCount.load(), 1);
  EXPECT_EQ(deleted.load(), 1) << "the list's was the last reference of the removed one";

  // The throw unwinds the inner list after it has taken the count to 2. Without a releasing
  // destructor the count would stay at 2 and the controller would never be deleted.
  EXPECT_THROW(
      {
        kivControllerList list;
        handOut(list, {kept});
        throw std::runtime_error("a back-end's poll failed");
      },
      std::runtime_error);
  EXPECT_EQ(kept->refCount.load(), 1);

  kivControllerList list;
  handOut(list, {kept});
  // The list must be empty after this call, because the controller is deleted below while the list
  // is still in scope. An entry left behind would make the list's destructor release a freed
  // object.
  list.release();
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(kept->refCount.load(), 1);
  EXPECT_TRUE(kivControllerRelease(kept));
  EXPECT_EQ(deleted.load(), 2);
}

// Follows a removal while someone else still holds the controller: its ports and drives turn
// offline, it stops reading the hardware, and the object lasts until the other holder lets go.
TEST(StorageControllerReferences, RemovalReleasesTheFactoryReferenceAndIsHonoured) {
  std::atomic<int> deleted{0};
  auto* c = new TestController(&deleted);
  std::string host = "/sys/class/scsi_host/host3";
  c->addPort(host);
  auto running = portRecord(host, KIV_RESOURCE_STATE_RUNNING);
  c->inventory.addControllerPort(running);
  c->physicalDrivesInventory = {drive("A", KIV_RESOURCE_STATE_RUNNING), drive("B", KIV_RESOURCE_STATE_RUNNING)};
  // The missing flag marks drive B as a placeholder, which sets it apart from drive A when the
  // removal rewrites the drives.
  c->physicalDrivesInventory[1].setDeviceMissing(true);
  c->physicalDrivesInventory[1].setEventInfoString("kept");
  // The previous list starts with drive A running as well, so finding it offline later shows that
  // the removal rewrites both lists.
  c->lastPhysicalDrivesInventory = c->physicalDrivesInventory;
  // Has to happen before the removal, since the switch refuses afterwards. The set flag is also
  // what shows later that the refused disable changed nothing.
  EXPECT_TRUE(c->enableEvents());

  // Raises the count to 2. Without it the removal would drop the last reference, and each check
  // below would read a deleted object.
  kivControllerAddReference(c);  // another holder, as the storage manager during a build
  c->processDeviceRemoval();     // drops the factory's reference
  // An ASSERT and not an EXPECT, because going on after a deletion would use a dangling pointer.
  ASSERT_EQ(deleted.load(), 0);
  EXPECT_EQ(c->refCount.load(), 1);
  EXPECT_TRUE(c->removePending.load());

  kivStorageControllerInfo record = c->getInventory();
  EXPECT_EQ(record.getControllerPort(0).getState(), KIV_RESOURCE_STATE_OFFLINE);
  EXPECT_EQ(record.getControllerPort(0).getHealth(), KIV_RESOURCE_HEALTH_CRITICAL);
  EXPECT_EQ(record.getState(), KIV_RESOURCE_STATE_OFFLINE);
  EXPECT_EQ(record.getHealth(), KIV_RESOURCE_HEALTH_CRITICAL);
  auto drives = c->getPhysicalDrivesInventory();
  EXPECT_EQ(drives[0].getState(), KIV_RESOURCE_STATE_OFFLINE);
  EXPECT_EQ(drives[0].getHealth(), KIV_RESOURCE_HEALTH_CRITICAL);
  EXPECT_EQ(drives[0].getEventInfoString(), "Unable to determine the transport protocol of the disk drive.");
  EXPECT_EQ(drives[1].getState(), KIV_RESOURCE_STATE_RUNNING);  // placeholders are left alone
  EXPECT_EQ(drives[1].getEventInfoString(), "kept");
  EXPECT_EQ(c->lastPhysicalDrivesInventory[0].getState(), KIV_RESOURCE_STATE_OFFLINE);

  // From here only last known data: the event switch refuses, poll reads nothing.
  EXPECT_FALSE(c->enableEvents());
  EXPECT_FALSE(c->disableEvents());
  // The refused disable left the flag as it was, so the poll below is held back by the removal and
  // not by disabled events.
  EXPECT_TRUE(c->eventFlags & KIV_EVENT_FLAG_ENABLED);
  // The file now contradicts the record. If poll read it, the port would turn to running.
  gRoot.write(host + "/state", "running\n");
  c->poll();
  EXPECT_EQ(c->getInventory().getControllerPort(0).getState(), KIV_RESOURCE_STATE_OFFLINE);
  kivStorageControllerInfo out;
  // Discovery still reports success after the removal, but it hands out the last known record.
  EXPECT_EQ(c->discoverInventory(out), 0);
  EXPECT_EQ(out.getState(), KIV_RESOURCE_STATE_OFFLINE);

  EXPECT_TRUE(kivControllerRelease(c));
  EXPECT_EQ(deleted.load(), 1);
}

// The removal itself gives back the single reference, so the count goes from 1 to 0 inside the
// call. Only the outside counter may be looked at afterwards.
TEST(StorageControllerReferences, RemovalOfTheOnlyReferenceDeletes) {
  std::atomic<int> deleted{0};
  auto* c = new TestController(&deleted);
  c->processDeviceRemoval();
  EXPECT_EQ(deleted.load(), 1);
}

// Many holders take and release references while readers copy the lists and a writer changes them
// under the lock; the controller is deleted exactly once, by the last release.
TEST(StorageControllerReferences, ManyThreads) {
  // Repeated with a fresh controller each round, to give the threads more chances to interleave
  // differently.
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> deleted{0};
    auto* c = new TestController(&deleted);
    c->physicalDrivesInventory.resize(4);
    constexpr int kThreads = 8;
    constexpr int kTurns = 500;
    // Taken by this thread before any worker exists, so the count starts at 1 + 8 = 9. Each worker
    // then owns a reference for its whole run and never has to take its first one from an object
    // that might already be gone.
    for (int t = 0; t < kThreads; ++t) kivControllerAddReference(c);  // handed out up front
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    // The workers wait for the go flag so that they start together and don't run one after another
    // as they are created.
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([c, t, &go] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kTurns; ++i) {
          kivControllerAddReference(c);
          // Even-numbered threads write and odd-numbered ones read, four of each.
          if (t % 2 == 0) {
            // The guard covers both the push and the erase. A reader copying the list between them
            // would otherwise see 5 drives instead of 4. It ends with this block, so the release
            // below runs with the lock no longer held; the mutex is part of the object a last
            // release destroys.
            std::lock_guard<std::recursive_mutex> lock(c->ctlrLock);
            c->physicalDrivesInventory.push_back(kivDiskInfo());
            c->physicalDrivesInventory.erase(c->physicalDrivesInventory.begin());
            c->inventory.setModel(std::to_string(i));
            (void)c->getInventory();  // re-enters the held lock
          } else {
            // The getter copies the list under the same lock, so the size is 4 whichever turn the
            // writers are at.
            EXPECT_EQ(c->getPhysicalDrivesInventory().size(), 4u);
            (void)c->getInventory().getModel();
          }
          kivControllerRelease(c);
        }
        kivControllerRelease(c);  // the reference handed out up front
      });
    }
    go.store(true);
    for (auto& th : threads) th.join();
    // The 8 × 500 = 4000 references taken during the turns and the 8 handed out up front have all
    // been given back, which leaves just the original one.
    EXPECT_EQ(deleted.load(), 0);
    EXPECT_EQ(c->refCount.load(), 1);
    // Drops that last reference, and this is the one point in the round where a deletion is
    // allowed.
    c->processDeviceRemoval();
    EXPECT_EQ(deleted.load(), 1);
  }
}

// Shows both sides of the lock: the thread that holds it may call back into any of these getters,
// while another thread has to wait.
TEST(StorageControllerLock, RecursiveAcrossTheInterfaceAndExclusiveAcrossThreads) {
  TestController c;
  // A unique_lock, because the test has to let go in the middle. The controller sits on the stack,
  // so nothing here may release its reference.
  std::unique_lock<std::recursive_mutex> held(c.ctlrLock);
  IkivStorageController& itf = c;
  // The same thread takes the lock again through every locked getter.
  (void)itf.getInventory();
  std::vector<kivDiskInfo> drives;
  itf.getPhysicalDrivesInventory(drives);
  (void)itf.getLogicalDiskInventory();
  (void)itf.getStorageEnclosureInventory();
  EXPECT_EQ(itf.computeControllerStatus(), 0);

  std::atomic<bool> done{false};
  std::thread other([&] {
    (void)itf.getInventory();
    done.store(true);
  });
  // Gives the other thread time to reach the lock. If it starts late, the check below still
  // passes, so a slow machine can hide a missing lock but can't make a correct one fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done.load());  // blocked while this thread holds the lock
  // Must come before the join: the other thread is waiting for this lock, and joining first would
  // deadlock.
  held.unlock();
  other.join();
  EXPECT_TRUE(done.load());
}

// Pins down what a controller answers before any discovery, how the port list treats indexes
// beyond its end, and what the generic versions of the overridable calls do.
TEST(StorageControllerDefaults, NewControllerAndAccessors) {
  TestController c;
  EXPECT_TRUE(c.getNewDevice());
  EXPECT_FALSE(c.getFoundOnFirstDiscoveryPass());
  EXPECT_EQ(c.eventFlags, 0u);
  EXPECT_TRUE(c.isEventsEnabled());  // even before enableEvents
  EXPECT_EQ(c.getPortListSize(), 0u);
  EXPECT_EQ(c.getMaxSupportedControllerPorts(), 0u);
  c.setNewDevice(false);
  EXPECT_FALSE(c.getNewDevice());

  std::string a = "/sys/class/scsi_host/host1", b = "/sys/class/scsi_host/host2",
              z = "/sys/class/scsi_host/host9";
  c.addPort(a);
  c.addPort(b);
  // The vector is a copy, so changing its first entry must not reach the controller's own list.
  auto copy = c.getPortVector();
  copy[0] = "changed";
  EXPECT_EQ(c.getPort(0), a);
  c.setPort(1, z);
  EXPECT_EQ(c.getPort(1), z);
  // Later ports move down: the list {a, z} becomes {z}, and z now answers to index 0. Indexes held
  // from before a deletion are therefore stale.
  c.deletePort(0);
  EXPECT_EQ(c.getPortVector(), std::vector<std::string>{z});
  c.setPort(4, a);  // past the end: nothing changes
  c.deletePort(4);
  // An index past the end is an ordinary miss, answered with an empty path here and with -1 for
  // the host number.
  EXPECT_EQ(c.getPort(4), "");
  EXPECT_EQ(c.getHostNumberForControllerPort(4), -1);
  EXPECT_EQ(c.getPortVector(), std::vector<std::string>{z});
  c.clearPortList();
  EXPECT_EQ(c.getPortListSize(), 0u);

  std::vector<kivLogicalDiskInfo> volumes(2);
  std::vector<kivStorageEnclosureInfo> enclosures(1);
  // The generic discovery of volumes and enclosures reports success and leaves the caller's lists
  // as they were, still 2 and 1 entries, rather than clearing them.
  EXPECT_EQ(c.discoverLogicalDiskInventory(volumes), 0);
  EXPECT_EQ(c.discoverStorageEnclosureInventory(enclosures), 0);
  EXPECT_EQ(volumes.size(), 2u);
  EXPECT_EQ(enclosures.size(), 1u);
  kivDiskInfo d;
  // A generic controller knows no slot numbers and answers -1, yet accepts the drive as valid.
  EXPECT_EQ(c.discoverPhysicalDiskSlotNumber(d), -1);
  EXPECT_TRUE(c.validatePhysicalDisk(d));
  EXPECT_EQ(c.getLogicalDeviceName("never stored"), "");
  // Stored by hand to show that the generic populate call keeps existing entries and that a lookup
  // finds them. An unknown key gives an empty name.
  c.deviceNameMap["k"] = "naa.1";
  c.populateDeviceNameMap();
  EXPECT_EQ(c.getLogicalDeviceName("k"), "naa.1");
}

// The current and previous lists get different contents, and for the drives different lengths too,
// so a getter that returned the wrong one would be noticed.
TEST(StorageControllerDefaults, ListGettersGiveTheCurrentLists) {
  TestController c;
  c.physicalDrivesInventory = {drive("cur", KIV_RESOURCE_STATE_RUNNING)};
  c.lastPhysicalDrivesInventory = {drive("prev", KIV_RESOURCE_STATE_FAILED), drive("x", KIV_RESOURCE_STATE_FAILED)};
  kivLogicalDiskInfo v;
  v.setDurableName("curvol");
  c.logicalDiskInventory = {v};
  v.setDurableName("prevvol");
  c.lastLogicalDiskInventory = {v};
  c.inventory.setModel("current");
  c.lastInventory.setModel("previous");
  kivStorageEnclosureInfo e;
  e.setModel("enc");
  c.storageEnclosureInventory = {e};

  EXPECT_EQ(c.getPhysicalDrivesInventory().at(0).getSerialNumber(), "cur");
  // Starts with three entries to show that the getter replaces the caller's list: it ends with 1
  // drive, where appending would give 4.
  std::vector<kivDiskInfo> drives{kivDiskInfo(), kivDiskInfo(), kivDiskInfo()};
  c.getPhysicalDrivesInventory(drives);
  ASSERT_EQ(drives.size(), 1u);
  EXPECT_EQ(drives[0].getSerialNumber(), "cur");
  EXPECT_EQ(c.getLogicalDiskInventory().at(0).getDurableName(), "curvol");
  std::vector<kivLogicalDiskInfo> volumes;
  c.getLogicalDiskInventory(volumes);
  EXPECT_EQ(volumes.at(0).getDurableName(), "curvol");
  EXPECT_EQ(c.getInventory().getModel(), "current");
  kivStorageControllerInfo record;
  c.getInventory(record);
  EXPECT_EQ(record.getModel(), "current");
  std::vector<kivStorageEnclosureInfo> enclosures;
  c.getStorageEnclosureInventory(enclosures);
  EXPECT_EQ(enclosures.at(0).getModel(), "enc");
  EXPECT_EQ(c.getStorageEnclosureInventory().size(), 1u);
}

// Claims controllers by their chipset and board IDs, then checks how a claimed one recognises
// itself.
TEST(StorageControllerClaim, ClaimAndMatch) {
  // The first two rows share a chipset and differ in the board, yet both are claimed with the same
  // family. The last row is an unclaimed chipset.
  struct Case {
    unsigned chipset, board;
    bool claimed;
    uint8_t family;
  } cases[] = {{0x028F9005, 0x08049005, true, KIV_STORAGE_FAMILY_SMARTRAID},
               {0x028F9005, 0x11119005, true, KIV_STORAGE_FAMILY_SMARTRAID},
               {0x28268086, 0x12345678, true, KIV_STORAGE_FAMILY_SATA_RAID},
               {0x005D1000, 0x93631000, true, KIV_STORAGE_FAMILY_MEGARAID},
               {0x00011000, 0, false, 0}};
  for (const auto& k : cases) {
    std::string location = "0000:03:00.0";
    // Starts as a non-null marker that is never dereferenced, so a null afterwards proves that a
    // failed claim resets the caller's pointer.
    kivStorageController* out = reinterpret_cast<kivStorageController*>(0x1);
    EXPECT_EQ(kivStorageController::claimDevice(k.chipset, k.board, location, true, &out), k.claimed);
    if (!k.claimed) {
      EXPECT_EQ(out, nullptr);
      continue;
    }
    ASSERT_NE(out, nullptr);
    // The claim hands its single reference to the caller, who gives it back at the end of the loop
    // body.
    EXPECT_EQ(out->refCount.load(), 1);
    EXPECT_EQ(out->getChipsetID(), k.chipset);
    EXPECT_EQ(out->getBoardID(), k.board);
    EXPECT_EQ(out->getFamilyFlags(), k.family);
    EXPECT_EQ(out->getPciLocation(), location);
    EXPECT_TRUE(out->getFoundOnFirstDiscoveryPass());
    EXPECT_TRUE(out->getNewDevice());

    // The longer string only adds one character to the right location, so a comparison of prefixes
    // would wrongly match it.
    char same[] = "0000:03:00.0", longer[] = "0000:03:00.00", other[] = "0000:04:00.0",
         host[] = "ignored";
    EXPECT_TRUE(out->isMatchingController(k.chipset, k.board, same, host));
    // The host argument plays no part in the match, so null gives the same answer as any text.
    EXPECT_TRUE(out->isMatchingController(k.chipset, k.board, same, nullptr));
    EXPECT_FALSE(out->isMatchingController(k.chipset, k.board, longer, host));
    EXPECT_FALSE(out->isMatchingController(k.chipset, k.board, other, host));
    // Flipping the lowest bit, for example 0x028F9005 to 0x028F9004, shows that the location alone
    // is not enough: chipset and board must both agree.
    EXPECT_FALSE(out->isMatchingController(k.chipset ^ 1, k.board, same, host));
    EXPECT_FALSE(out->isMatchingController(k.chipset, k.board ^ 1, same, host));
    kivControllerRelease(out);
  }
}

TEST(StorageControllerPorts, HostAndAtaNumbers) {
  TestController c;
  // The number is the digits after "host" in the last path component: host12 gives 12. The names
  // nohost and hostx have none there and give -1.
  std::vector<std::string> hosts = {"/sys/class/scsi_host/host12", "/sys/class/scsi_host/nohost",
                                    "/sys/class/scsi_host/hostx", "/sys/class/scsi_host/host13",
                                    "/sys/class/scsi_host/host14"};
  for (auto& h : hosts) c.addPort(h);
  EXPECT_EQ(c.getHostNumberForControllerPort(0), 12);
  EXPECT_EQ(c.getHostNumberForControllerPort(1), -1);
  EXPECT_EQ(c.getHostNumberForControllerPort(2), -1);

  // A SATA port's host link runs through its ATA port; a SAS port's does not; host12 has no link.
  gRoot.mkdir("/sys/devices/pci0000:00/0000:00:1f.2/ata3/host13/scsi_host/host13");
  gRoot.mkdir("/sys/devices/pci0000:00/0000:03:00.0/host14/scsi_host/host14");
  gRoot.mkdir("/sys/class/scsi_host");
  // The link is relative, as in sysfs. From /sys/class/scsi_host the two steps up reach /sys, so
  // it resolves inside the scratch tree and not in the real one.
  ASSERT_EQ(::symlink("../../devices/pci0000:00/0000:00:1f.2/ata3/host13/scsi_host/host13",
                      gRoot.path("/sys/class/scsi_host/host13").c_str()), 0);
  ASSERT_EQ(::symlink("../../devices/pci0000:00/0000:03:00.0/host14/scsi_host/host14",
                      gRoot.path("/sys/class/scsi_host/host14").c_str()), 0);
  // Index 3 is host13, whose link target has an ata3 component, hence 3. A link without such a
  // component and a host without a link both give -1.
  EXPECT_EQ(c.getATADeviceNumberForControllerPort(3), 3);
  EXPECT_EQ(c.getATADeviceNumberForControllerPort(4), -1);
  EXPECT_EQ(c.getATADeviceNumberForControllerPort(0), -1);
}

TEST(StorageControllerPorts, FirmwareAndSerialFromTheFirstHost) {
  TestController c;
  EXPECT_EQ(c.discoverFirmwareVersion(), nullptr);  // no host path at all
  std::string first = "/sys/class/scsi_host/host20", second = "/sys/class/scsi_host/host21";
  c.addPort(first);
  c.addPort(second);
  // Ports exist now, but the host has no firmware file, and the answer is null just as it was
  // without ports.
  EXPECT_EQ(c.discoverFirmwareVersion(), nullptr);
  // The second line must not end up in the version: only the first line counts, without its
  // newline.
  gRoot.write(first + "/firmware_revision", "4.680.00-8527\nextra\n");
  // Only the second host has a serial number here. The null result further down shows that the
  // search does not move on from the first host.
  gRoot.write(second + "/board_tracer", "other host\n");
  char* fw = c.discoverFirmwareVersion();
  ASSERT_NE(fw, nullptr);
  EXPECT_STREQ(fw, "4.680.00-8527");
  // The caller owns the returned string and must give it back with free, not delete.
  std::free(fw);
  EXPECT_EQ(c.discoverSerialNumber(), nullptr);
  gRoot.write(first + "/board_tracer", "SK12345678\n");
  char* sn = c.discoverSerialNumber();
  ASSERT_NE(sn, nullptr);
  EXPECT_STREQ(sn, "SK12345678");
  std::free(sn);
}

// Maps the text of a host's state file to a port state and health. Case and a trailing newline
// make no difference, an unfamiliar word such as "blocked" is rated critical with an unknown
// state, and a missing file counts as offline.
TEST(StorageControllerPorts, PortStatusFromHostState) {
  struct Case {
    const char* text;  // null: no state attribute
    int64_t recoverySince;  // seconds before now, or 0
    KIV_RESOURCE_STATE state;
    KIV_RESOURCE_HEALTH health;
    // A row sets one of these two flags. A readable state other than recovery resets the recovery
    // clock to 0, while recovery itself and an unreadable file leave it running.
    bool recoveryCleared;
    bool recoveryKept;
  } cases[] = {
      {"running", 100, KIV_RESOURCE_STATE_RUNNING, KIV_RESOURCE_HEALTH_OK, true, false},
      {"RUNNING\n", 0, KIV_RESOURCE_STATE_RUNNING, KIV_RESOURCE_HEALTH_OK, true, false},
      {"Created", 5, KIV_RESOURCE_STATE_CREATED, KIV_RESOURCE_HEALTH_OK, true, false},
      {"recovery", 30, KIV_RESOURCE_STATE_RUNNING, KIV_RESOURCE_HEALTH_OK, false, true},
      {"recovery", 61, KIV_RESOURCE_STATE_RECOVERY, KIV_RESOURCE_HEALTH_WARNING, false, true},
      {"Offline", 10, KIV_RESOURCE_STATE_OFFLINE, KIV_RESOURCE_HEALTH_CRITICAL, true, false},
      {"cancel", 0, KIV_RESOURCE_STATE_CANCEL, KIV_RESOURCE_HEALTH_CRITICAL, true, false},
      {"Deleted", 0, KIV_RESOURCE_STATE_DELETED, KIV_RESOURCE_HEALTH_CRITICAL, true, false},
      {"blocked", 10, KIV_RESOURCE_STATE_UNKNOWN, KIV_RESOURCE_HEALTH_CRITICAL, true, false},
      {nullptr, 10, KIV_RESOURCE_STATE_OFFLINE, KIV_RESOURCE_HEALTH_CRITICAL, false, true},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text == nullptr ? "(unreadable)" : k.text);
    // Each row gets a file of its own, state0 to state9. The last row writes none, so its path
    // really is missing.
    const std::string host = "/sys/class/scsi_host/state" + std::to_string(n++);
    if (k.text != nullptr) gRoot.write(host + "/state", k.text);
    TestController c;
    kivStorageControllerPortInfo port = portRecord(host, KIV_RESOURCE_STATE_UNKNOWN);
    // Turns the age into an absolute time. With 30 seconds in recovery the port still counts as
    // running; at 61 it has passed the 60-second limit and becomes RECOVERY with a warning.
    const int64_t since = k.recoverySince == 0 ? 0 : time(nullptr) - k.recoverySince;
    port.setLastRecoveryTimestamp(since);
    EXPECT_EQ(c.discoverControllerPortStatus(port), 0);
    EXPECT_EQ(port.getState(), k.state);
    EXPECT_EQ(port.getHealth(), k.health);
    if (k.recoveryCleared) {
      EXPECT_EQ(port.getLastRecoveryTimestamp(), 0);
    }
    if (k.recoveryKept) {
      EXPECT_EQ(port.getLastRecoveryTimestamp(), since);
    }
  }
  // First sight of recovery starts the clock and still rates the port healthy.
  const std::string host = "/sys/class/scsi_host/statefresh";
  gRoot.write(host + "/state", "Recovery\n");
  TestController c;
  kivStorageControllerPortInfo port = portRecord(host, KIV_RESOURCE_STATE_UNKNOWN);
  // Read before the call, so that the new timestamp can be checked against a clock reading on
  // either side without assuming an exact second.
  const int64_t before = time(nullptr);
  c.discoverControllerPortStatus(port);
  EXPECT_EQ(port.getState(), KIV_RESOURCE_STATE_RUNNING);
  EXPECT_GE(port.getLastRecoveryTimestamp(), before);
  EXPECT_LE(port.getLastRecoveryTimestamp(), time(nullptr));
}

// Checks how the port states add up to one controller state, a health and an event text. Offline
// and failed ports count together, so one of each among three is critical. Recovering ports are
// not added to them: one recovering and two offline out of four gives only a warning, whereas
// three offline out of four is critical.
TEST(StorageControllerStatus, ControllerStatusFromPorts) {
  using S = KIV_RESOURCE_STATE;
  const S R = KIV_RESOURCE_STATE_RUNNING, C = KIV_RESOURCE_STATE_RECOVERY, F = KIV_RESOURCE_STATE_OFFLINE,
          O = KIV_RESOURCE_STATE_FAILED, K = KIV_RESOURCE_STATE_CREATED;
  const std::string online = "The storage controller port(s) are now online.";
  const std::string single =
      "The storage controller port has gone offline or will be removed from the system, or has "
      "been in recovery state for >= 60 seconds.";
  // The first number is the threshold for a port count, not the number of bad ports: four offline
  // ports out of four still read "At least 3 of 4", and two recovering ports out of two read "At
  // least 1 of 2".
  auto several = [](int bad, int n) {
    return "At least " + std::to_string(bad) + " of " + std::to_string(n) +
           " ports of the storage controller have gone offline or will be removed from the system, "
           "or have been in recovery state for >= 60 seconds.";
  };
  struct Case {
    std::vector<S> ports;
    S state;
    KIV_RESOURCE_HEALTH health;
    std::string text;
  } cases[] = {
      {{}, R, KIV_RESOURCE_HEALTH_OK, online},
      {{R, R, R, R}, R, KIV_RESOURCE_HEALTH_OK, online},
      {{R, K}, R, KIV_RESOURCE_HEALTH_OK, online},
      {{R, R, R, C}, KIV_RESOURCE_STATE_RECOVERING, KIV_RESOURCE_HEALTH_WARNING, ""},
      {{R, C}, KIV_RESOURCE_STATE_RECOVERING, KIV_RESOURCE_HEALTH_CRITICAL, several(1, 2)},
      {{C, C}, KIV_RESOURCE_STATE_RECOVERING, KIV_RESOURCE_HEALTH_CRITICAL, several(1, 2)},
      {{C}, KIV_RESOURCE_STATE_RECOVERING, KIV_RESOURCE_HEALTH_CRITICAL, single},
      {{R, R, R, F}, KIV_RESOURCE_STATE_DEGRADED, KIV_RESOURCE_HEALTH_WARNING, ""},
      {{R, F, F, F}, KIV_RESOURCE_STATE_DEGRADED, KIV_RESOURCE_HEALTH_CRITICAL, several(3, 4)},
      {{R, C, F, F}, KIV_RESOURCE_STATE_DEGRADED, KIV_RESOURCE_HEALTH_WARNING, ""},
      {{F, F, F, F}, F, KIV_RESOURCE_HEALTH_CRITICAL, several(3, 4)},
      {{F, F, O, O}, O, KIV_RESOURCE_HEALTH_CRITICAL, several(3, 4)},
      {{O, O}, O, KIV_RESOURCE_HEALTH_CRITICAL, several(1, 2)},
      {{F}, F, KIV_RESOURCE_HEALTH_CRITICAL, single},
      {{C, C, F, F, F, F}, KIV_RESOURCE_STATE_DEGRADED, KIV_RESOURCE_HEALTH_WARNING, ""},
      {{O, R, R}, KIV_RESOURCE_STATE_DEGRADED, KIV_RESOURCE_HEALTH_WARNING, ""},
      {{O, F, R}, KIV_RESOURCE_STATE_DEGRADED, KIV_RESOURCE_HEALTH_CRITICAL, several(2, 3)},
  };
  for (const auto& k : cases) {
    // Prints the row's port states as numbers, so a failure can be traced to its row.
    SCOPED_TRACE(::testing::PrintToString(std::vector<int>(k.ports.begin(), k.ports.end())));
    TestController c;
    // Both values are leftovers that no row expects. Each computation has to overwrite them, and a
    // warning must replace the old text with an empty one.
    c.inventory.setState(KIV_RESOURCE_STATE_OTHER);
    c.inventory.setEventInfoString("old");
    int i = 0;
    for (S s : k.ports) {
      // The computation works from the states in these records, so the paths need no state files
      // behind them.
      auto p = portRecord("/sys/class/scsi_host/host" + std::to_string(i++), s);
      c.inventory.addControllerPort(p);
    }
    EXPECT_EQ(c.computeControllerStatus(), 0);
    EXPECT_EQ(int(c.inventory.getState()), int(k.state));
    EXPECT_EQ(int(c.inventory.getHealth()), int(k.health));
    EXPECT_EQ(c.inventory.getEventInfoString(), k.text);
  }
}

TEST(StorageControllerStatus, EventInfoTexts) {
  TestController c;
  EXPECT_EQ(c.formatControllerEventInfoString(STORAGE_EVENT_INFO_PORTS_ONLINE),
            "The storage controller port(s) are now online.");
  // Without ports the offline text has no count to report, so it stays empty instead of naming a
  // number of ports.
  EXPECT_EQ(c.formatControllerEventInfoString(STORAGE_EVENT_INFO_PORTS_OFFLINE), "");  // no ports
  EXPECT_EQ(c.formatControllerEventInfoString(STORAGE_EVENT_INFO_NONE), "");
  // A type outside the handled ones yields an empty string too, not an error.
  EXPECT_EQ(c.formatControllerEventInfoString(static_cast<STORAGE_EVENT_INFO_TYPE>(9)), "");
}

// Takes poll through its three modes: events disabled, events enabled, and ports reported by
// events. In each one the state file disagrees with the record beforehand, so the record shows
// whether poll read it.
TEST(StorageControllerEvents, SwitchAndPoll) {
  TestController c;
  EXPECT_TRUE(c.enableEvents());
  EXPECT_EQ(c.eventFlags, static_cast<uint32_t>(KIV_EVENT_FLAG_ENABLED));
  EXPECT_TRUE(c.disableEvents());
  EXPECT_EQ(c.eventFlags, 0u);

  // Disabled: poll reads nothing.
  std::string host = "/sys/class/scsi_host/host40";
  c.addPort(host);
  auto p = portRecord(host, KIV_RESOURCE_STATE_RUNNING);
  p.setHealth(KIV_RESOURCE_HEALTH_OK);
  c.inventory.addControllerPort(p);
  // Current and previous records start out equal, so the only change to find is the one in the
  // state file.
  c.lastInventory = c.inventory;
  gRoot.write(host + "/state", "offline\n");
  c.poll();
  EXPECT_EQ(c.getInventory().getControllerPort(0).getState(), KIV_RESOURCE_STATE_RUNNING);

  // Enabled: the port change is seen and the controller status recomputed.
  c.setNewDevice(false);
  EXPECT_TRUE(c.enableEvents());
  c.poll();
  auto record = c.getInventory();
  EXPECT_EQ(record.getControllerPort(0).getState(), KIV_RESOURCE_STATE_OFFLINE);
  EXPECT_EQ(record.getState(), KIV_RESOURCE_STATE_OFFLINE);
  EXPECT_EQ(record.getHealth(), KIV_RESOURCE_HEALTH_CRITICAL);
  // Poll also brings the previous record up to date, so the next poll compares with offline and
  // doesn't find the same change again.
  EXPECT_EQ(c.lastInventory.getState(), KIV_RESOURCE_STATE_OFFLINE);

  // Ports reported by events: poll leaves them alone.
  c.eventFlags |= KIV_EVENT_FLAG_PORTS_BY_EVENT;
  gRoot.write(host + "/state", "running\n");
  c.poll();
  EXPECT_EQ(c.getInventory().getControllerPort(0).getState(), KIV_RESOURCE_STATE_OFFLINE);
}

TEST(StorageControllerEvents, HotAddedControllerReportsAgainstOffline) {
  TestController c;  // new device, not found on the first pass
  c.physicalDrivesInventory = {drive("A", KIV_RESOURCE_STATE_RUNNING), drive("B", KIV_RESOURCE_STATE_RUNNING)};
  // Shorter than the current list on purpose: enabling events has to cope with a drive that has no
  // previous entry.
  c.lastPhysicalDrivesInventory = {drive("A", KIV_RESOURCE_STATE_UNKNOWN)};
  c.inventory.setState(KIV_RESOURCE_STATE_RUNNING);
  EXPECT_TRUE(c.enableEvents());
  // Afterwards the previous records are the current ones, position by position.
  EXPECT_EQ(c.lastInventory.getState(), KIV_RESOURCE_STATE_RUNNING);
  // Stops here if the list did not grow, since the next line reads its second entry.
  ASSERT_EQ(c.lastPhysicalDrivesInventory.size(), 2u);
  EXPECT_EQ(c.lastPhysicalDrivesInventory[1].getSerialNumber(), "B");
  EXPECT_EQ(c.lastPhysicalDrivesInventory[0].getState(), KIV_RESOURCE_STATE_RUNNING);
}

// A new object for the same controller takes over the current and previous records, the drive
// lists and the event flags. Differing values in the current and previous parts reveal a mix-up
// between them.
TEST(StorageControllerLifeCycle, AdditionTakesOverThePreviousObject) {
  TestController previous, next;
  previous.inventory.setModel("old");
  auto p = portRecord("/sys/class/scsi_host/host1", KIV_RESOURCE_STATE_RUNNING);
  previous.inventory.addControllerPort(p);
  previous.lastInventory.setSerialNumber("last");
  previous.physicalDrivesInventory = {drive("A", KIV_RESOURCE_STATE_RUNNING)};
  previous.lastPhysicalDrivesInventory = {drive("A", KIV_RESOURCE_STATE_FAILED)};
  // Several bits at once, to show that the flags are copied as a whole.
  previous.eventFlags = 7;
  kivLogicalDiskInfo v;
  previous.logicalDiskInventory = {v};
  std::string host = "/sys/class/scsi_host/host1";
  previous.addPort(host);

  next.processDeviceAddition(nullptr);  // changes nothing
  EXPECT_EQ(next.inventory.getModel(), "");
  next.processDeviceAddition(&previous);
  EXPECT_EQ(next.inventory.getModel(), "old");
  // The port records travel inside the inventory, whereas the list of host paths is separate and
  // starts empty in the new object.
  EXPECT_EQ(next.inventory.getControllerPortListSize(), 1u);
  EXPECT_EQ(next.lastInventory.getSerialNumber(), "last");
  EXPECT_EQ(next.physicalDrivesInventory.size(), 1u);
  EXPECT_EQ(next.lastPhysicalDrivesInventory.at(0).getState(), KIV_RESOURCE_STATE_FAILED);
  EXPECT_EQ(next.eventFlags, 7u);
  EXPECT_TRUE(next.logicalDiskInventory.empty());  // volumes and ports are not taken over
  EXPECT_EQ(next.getPortListSize(), 0u);
}

// Runs discovery three times on one claimed controller: a first read, a repeat with nothing
// changed, and a repeat with new firmware. The points to keep are where each field comes from and
// when a push of the inventory is requested.
TEST(StorageControllerDiscovery, ControllerRecordFromSysfsAndTables) {
  std::string location = "0000:3b:00.0";
  kivStorageController* c = nullptr;
  ASSERT_TRUE(kivStorageController::claimDevice(0x028F9005, 0x13809005, location, false, &c));
  ASSERT_NE(c, nullptr);
  std::string a = "/sys/class/scsi_host/host50", b = "/sys/class/scsi_host/host51";
  c->addPort(a);
  c->addPort(b);
  // Firmware and serial number exist only on the first host and describe the whole controller,
  // while the driver name and the state are read for each port.
  gRoot.write(a + "/firmware_revision", "1.32\n");
  gRoot.write(a + "/board_tracer", "7A4563EF\n");
  gRoot.write(a + "/proc_name", "smartpqi\n");
  gRoot.write(a + "/state", "running\n");
  gRoot.write(b + "/state", "recovery\n");  // no proc_name: empty driver name

  // A static flag that outlives a single test, so it is reset before a discovery whose effect on
  // it is checked.
  SASResourceManager::sendInventoryToZVK = false;
  kivStorageControllerInfo out;
  // The record passed in may hold old data, and discovery has to replace it.
  out.setModel("stale");
  EXPECT_EQ(c->discoverInventory(out), 0);
  EXPECT_EQ(out.getModel(), "Adaptec SmartRAID 3154-16i Controller");
  // Tied to the row's position in the table: inserting an entry before it breaks this check
  // although discovery still works.
  EXPECT_EQ(out.getPartNumber(), gStorageHbaList[5].partNumber);
  EXPECT_EQ(out.getFirmwareVersion(), "1.32");
  EXPECT_EQ(out.getSerialNumber(), "7A4563EF");
  EXPECT_EQ(out.getProtocol(), "SAS/SATA");
  EXPECT_EQ(out.getChipsetID(), 0x028F9005u);
  EXPECT_EQ(out.getBoardID(), 0x13809005u);
  ASSERT_EQ(out.getControllerPortListSize(), 2u);
  EXPECT_EQ(out.getControllerPort(0).getOSInstanceName(), a);
  EXPECT_EQ(out.getControllerPort(0).getDriverName(), "smartpqi");
  EXPECT_EQ(out.getControllerPort(0).getState(), KIV_RESOURCE_STATE_RUNNING);
  EXPECT_EQ(out.getControllerPort(1).getDriverName(), "");
  EXPECT_EQ(out.getControllerPort(1).getState(), KIV_RESOURCE_STATE_RUNNING);  // recovery: first minute
  const int64_t since = out.getControllerPort(1).getLastRecoveryTimestamp();
  EXPECT_GT(since, 0);
  EXPECT_EQ(out.getState(), KIV_RESOURCE_STATE_RUNNING);
  EXPECT_EQ(out.getHealth(), KIV_RESOURCE_HEALTH_OK);
  EXPECT_EQ(out.getEventInfoString(), "The storage controller port(s) are now online.");
  EXPECT_EQ(out.getPhysicalLocation(),
            kivPhysLocFactory::getPhysLocInterface()->getPhysLocForIOSlot(location));
  EXPECT_EQ(out.getDescription(), "PCI 0000:3b:00.0");  // no GeoID known for it
  std::string subsystemVendor, manufacturer;
  // The expected name comes from the resolver itself, so this checks that discovery passes the
  // result on, not which name it is.
  PCIeManufacturerResolver().fetchManufacturer(location, subsystemVendor, manufacturer);
  EXPECT_EQ(out.getManufacturer(), manufacturer);
  EXPECT_TRUE(SASResourceManager::sendInventoryToZVK);  // first firmware read

  // Unchanged firmware asks for no push; the recovery time is carried over by host path.
  SASResourceManager::sendInventoryToZVK = false;
  EXPECT_EQ(c->discoverInventory(out), 0);
  EXPECT_FALSE(SASResourceManager::sendInventoryToZVK);
  EXPECT_EQ(out.getControllerPort(1).getLastRecoveryTimestamp(), since);
  EXPECT_EQ(c->getInventory().getModel(), out.getModel());

  // A new firmware does.
  gRoot.write(a + "/firmware_revision", "1.40\n");
  EXPECT_EQ(c->discoverInventory(out), 0);
  EXPECT_EQ(out.getFirmwareVersion(), "1.40");
  EXPECT_TRUE(SASResourceManager::sendInventoryToZVK);
  // Drops the only reference, which deletes the controller.
  c->processDeviceRemoval();
}
