// One build's collection: every registered factory's controllers with their records, drives,
// volumes and enclosures; then the enclosures collated into one record per physical enclosure.
#include <ctime>

#include "IkivStorageController.h"
#include "SASResourceManager.h"
#include "kivConfig.h"
#include "kivLogFormat.h"
#include "kivPhysLocInterface.h"
#include "kivPlatformFamily.h"
#include "kivStorageControllerFactory.h"
#include "kivUtils.h"

namespace {

const char* const kTag = "SAS_RM";
// Asks the platform again on each call. Only on this family are box numbers read from model text
// and enclosures matched without serial numbers.
bool onJQPlatform() {
  return kivPlatformFamilyOf(kivUtils().getPlatformFamily()) == kivPlatformFamily::JQ;
}

}  // namespace

// Appends to the four record lists and clears none of them before it collects, so they must be
// empty when a build calls it. It returns 0 whatever happens: a failing factory or controller
// costs only its own records, not the build.
int SASResourceManager::getInventory() {
  const bool statistics = kivConfig::getInstance()->isRMStatisticsLoggingEnabled();
  for (IkivStorageControllerFactory* factory :
       kivRegistryManager<IkivStorageControllerFactory*>::_registryList()) {
    // The list's references are released however this factory's turn ends: a failing factory may
    // still have handed some out, and a back-end's discovery may throw (the build catches it).
    kivControllerList controllers;
    const int discovered = factory->discoverControllers(controllers.entries());
    // Only the sign of the result matters. Zero or more goes on with the references in the list,
    // whatever the number says.
    if (discovered < 0) {
      KIV_LOG_DEBUG(kTag, "discoverControllers() completed with %d.", discovered);
      continue;
    }
    for (IkivStorageController* controller : controllers) {
      struct timespec started {};
      if (statistics) clock_gettime(CLOCK_REALTIME, &started);

      kivStorageControllerInfo record;
      // The four discovery steps run in a fixed order and a negative result ends this controller's
      // turn, keeping what was already appended. If the volume step fails, for example, the
      // controller record and its drives stay in the inventory, but it gets no volumes and no
      // enclosures.
      if (controller->discoverInventory(record) < 0) continue;
      ControllerList.push_back(record);

      std::vector<kivDiskInfo> drives;
      if (controller->discoverPhysicalDiskInventory(drives) < 0) continue;
      DriveList.insert(DriveList.end(), drives.begin(), drives.end());

      std::vector<kivLogicalDiskInfo> volumes;
      if (controller->discoverLogicalDiskInventory(volumes) < 0) continue;
      VolumeList.insert(VolumeList.end(), volumes.begin(), volumes.end());

      std::vector<kivStorageEnclosureInfo> enclosures;
      if (controller->discoverStorageEnclosureInventory(enclosures) < 0) continue;
      EnclosureList.insert(EnclosureList.end(), enclosures.begin(), enclosures.end());

      // Reached only when all four steps succeeded. A controller that failed one is left with its
      // event switch as it was.
      controller->enableEvents();

      if (statistics) {
        struct timespec ended {};
        struct timespec taken {};
        clock_gettime(CLOCK_REALTIME, &ended);
        // The logged fraction is cut, not rounded, and padded to two digits: 2 s and 57,000,000 ns
        // give 57,000,000 / 10,000,000 = 5 and print as 2.05.
        kivUtils().diffTimespec(ended, started, taken);
        // Hundredths after the point: the nanoseconds themselves would print 1.5 ms as ".1500000".
        KIV_LOG_INFO(kTag,
                     "Time taken to gather complete inventory from [%s, SN %s] @ [%s]: [%ld.%.2ld] "
                     "seconds",
                     record.getModel().c_str(), record.getSerialNumber().c_str(),
                     record.getDescription().c_str(), static_cast<long>(taken.tv_sec),
                     static_cast<long>(taken.tv_nsec / 10000000L));
      }
    }
  }
  // Has to wait for the last factory, because records of one physical enclosure may come from
  // different controllers.
  collateAndFinalizeStorageEnclosures();
  return 0;
}

// Returns the first collated record that stands for the same enclosure as the candidate, or null
// when the candidate is a new one. Two known serial numbers decide alone; if either is empty,
// chassis plus box or part number is tried. The pointer leads into the vector and holds only as
// long as that does not reallocate.
kivStorageEnclosureInfo* SASResourceManager::findMatchingStorageEnclosure(
    std::vector<kivStorageEnclosureInfo>& collated, kivStorageEnclosureInfo& candidate) {
  const std::string serial = candidate.getSerialNumber();
  for (kivStorageEnclosureInfo& record : collated) {
    const std::string recordSerial = record.getSerialNumber();
    if (!serial.empty() && !recordSerial.empty()) {
      if (serial == recordSerial) {
        KIV_LOG_DEBUG(kTag, "Found matching collated enclosure based on serial number [%s].",
                      serial.c_str());
        return &record;
      }
      // Two different serial numbers rule the pair out. Without this, separate backplanes with
      // equal part numbers would be merged by the tests below.
      continue;
    }
    if (!onJQPlatform()) continue;
    if (candidate.getEnclosureType() != KIV_STORAGE_ENCLOSURE_TYPE_BACKPLANE) continue;
    if (record.getEnclosureType() != candidate.getEnclosureType()) continue;
    // Any result other than 1 counts as a different chassis. This comes before the box and part
    // comparisons because those values can repeat from one chassis to the next.
    if (kivPhysLocFactory::getPhysLocInterface()->checkPCIDevicesLocatedInSameChassis(
            candidate.getControllerPCILocation(), record.getControllerPCILocation()) != 1)
      continue;
    // -1 means an unknown box, and two unknown boxes must not count as equal. Testing the
    // candidate is enough, since the record has to hold the same number. Without a match here the
    // part number is tried.
    if (candidate.getBox() != -1 && candidate.getBox() == record.getBox()) {
      KIV_LOG_DEBUG(kTag, "Found matching collated enclosure based on box number [%d].",
                    candidate.getBox());
      return &record;
    }
    const std::string part = candidate.getPartNumber();
    if (!part.empty() && part == record.getPartNumber()) {
      KIV_LOG_DEBUG(kTag, "Found matching collated enclosure based on part number [%s].",
                    part.c_str());
      return &record;
    }
  }
  return nullptr;
}

// Works in three passes whose order matters: missing box numbers first, because both matching and
// the location lookup use them, then the merge, then one location per merged backplane.
void SASResourceManager::collateAndFinalizeStorageEnclosures() {
  if (EnclosureList.empty()) return;
  if (onJQPlatform()) {
    for (kivStorageEnclosureInfo& record : EnclosureList) {
      if (record.getBox() != -1 || record.getEnclosureType() != KIV_STORAGE_ENCLOSURE_TYPE_BACKPLANE)
        continue;
      const std::string model = record.getModel();
      // The bay text in the model picks the box: "8 SFF" gives box 1 and "2 SFF" gives box 2. With
      // neither, the box stays -1 and the record can only be matched by serial or part number.
      if (model.find("8 SFF") != std::string::npos) {
        record.setBox(1);
        KIV_LOG_DEBUG(kTag, "Found Box #1 based on model string.");
      } else if (model.find("2 SFF") != std::string::npos) {
        record.setBox(2);
        KIV_LOG_DEBUG(kTag, "Found Box #2 based on model string.");
      } else {
        KIV_LOG_WARNING(kTag, "Unable to determine box number. (Model: [%s], Bay count: [%d])",
                        model.c_str(), record.getBayCount());
      }
    }
  }

  std::vector<kivStorageEnclosureInfo> collated;
  collated.reserve(EnclosureList.size());  // pointers into it stay valid while it fills
  for (kivStorageEnclosureInfo& record : EnclosureList) {
    kivStorageEnclosureInfo* match = findMatchingStorageEnclosure(collated, record);
    if (match == nullptr) {
      collated.push_back(record);
      KIV_LOG_DEBUG(kTag, "Detected new collated storage enclosure with SN [%s], PN [%s]: (%d, %d)",
                    record.getSerialNumber().c_str(), record.getPartNumber().c_str(),
                    record.getBayCount(), record.getSegmentCount());
    } else {
      // Bays are added up, but the segment count rises by one for each merged record, whatever
      // count that record carries. Three records of 4 bays, the first with segment count 1, become
      // one with 12 bays and 3 segments. The other fields stay those of the first record.
      match->setBayCount(match->getBayCount() + record.getBayCount());
      match->setSegmentCount(match->getSegmentCount() + 1);
      KIV_LOG_DEBUG(kTag, "Appended collated storage enclosure with SN [%s], PN [%s]: (%d, %d)",
                    match->getSerialNumber().c_str(), match->getPartNumber().c_str(),
                    match->getBayCount(), match->getSegmentCount());
    }
  }

  // Only backplanes get a location computed from controller PCI location and box; other enclosure
  // types keep the one their controller reported.
  for (kivStorageEnclosureInfo& record : collated) {
    if (record.getEnclosureType() != KIV_STORAGE_ENCLOSURE_TYPE_BACKPLANE) continue;
    record.setPhysicalLocation(kivPhysLocFactory::getPhysLocInterface()
                                   ->getPhysLocForChassisStorageBackplane(
                                       record.getControllerPCILocation(), record.getBox()));
    KIV_LOG_DEBUG(kTag,
                  "Storage backplane PL for chassis-internal enclosure with SN [%s], PN [%s], Box "
                  "[%d]: (%d, %d): %s",
                  record.getSerialNumber().c_str(), record.getPartNumber().c_str(), record.getBox(),
                  record.getBayCount(), record.getSegmentCount(),
                  record.getPhysicalLocation().c_str());
  }
  EnclosureList = std::move(collated);
}
