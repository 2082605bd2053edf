// The Intel SATA RAID controller's reconciliation of the drive list a discovery produced with the
// list of the discovery before. Unlike the generic one it also pairs drives by their SCSI link,
// fills in what the latest identification left empty from the drive's previous record, and drops a
// drive that has gone (reported once, then absent) instead of keeping a placeholder for it.
//
// Runs inside the generic drive discovery, under the controller lock, with the SCSI generic nodes
// of the current drives open.
#include <cstdio>
#include <string>
#include <vector>

#include "SASResourceManager.h"
#include "kivLewisburgSATARAIDController.h"
#include "kivLogFormat.h"

namespace {

const char* const kTag = "STOR_LB";

bool usableLocation(const std::string& location) {
  return !location.empty() && location != "FFFFFFFFFFFFFFFF";
}
bool usableSlot(const std::string& slot) { return slot != "-1"; }

// An event text, cut as the event record's text field is.
std::string eventText(const char* format, const std::string& a, const std::string& b = "") {
  char text[512];
  std::snprintf(text, sizeof text, format, a.c_str(), b.c_str());
  std::string out = text;
  if (out.size() > 255) out.resize(255);
  return out;
}

void requestPush() { SASResourceManager::sendInventorytToZVKOnCacheBuild(); }

}  // namespace

void kivLewisburgSATARAIDController::synchronizePhysicalDrivesInventory() {
  std::lock_guard<std::recursive_mutex> lock(ctlrLock);
  const bool events = driveEventsWanted();
  std::vector<kivDiskInfo>& previousList = lastPhysicalDrivesInventory;
  std::vector<kivDiskInfo>& currentList = physicalDrivesInventory;
  // Current records paired with a previous one: a drive found again is not also a new drive, even
  // when it was found by its link while its slot or location changed.
  std::vector<bool> paired(currentList.size(), false);

  for (size_t i = 0; i < previousList.size(); ++i) {
    kivDiskInfo& previous = previousList[i];
    const std::string location = previous.getPhysicalLocation();
    const std::string slot = previous.getSlot();
    const std::string link = previous.getOSSCSILink();
    const bool locationOk = usableLocation(location);
    const bool slotOk = usableSlot(slot);
    const bool linkOk = !link.empty();
    if (!locationOk && !slotOk && !linkOk) {
      KIV_LOG_DEBUG(kTag,
                    "Skipping disk @ index %zu due to invalid location info and SCSI link. [%s, %s]",
                    i, location.c_str(), slot.c_str());
      continue;
    }
    size_t match = currentList.size();
    for (size_t j = 0; j < currentList.size(); ++j) {
      kivDiskInfo& c = currentList[j];
      if ((locationOk && c.getPhysicalLocation() == location) || (slotOk && c.getSlot() == slot) ||
          (linkOk && c.getOSSCSILink() == link)) {
        match = j;
        break;
      }
    }

    if (match == currentList.size()) {
      // Gone: reported once against its last state, then absent from the inventory.
      kivDiskInfo gone = previous;
      KIV_LOG_DEBUG(kTag, "%s - %s: Disk detected as offline in the current discovery cycle.",
                    gone.getOSSCSILink().c_str(), gone.getPhysicalLocation().c_str());
      gone.setEventInfoString(eventText(
          "Disk (SCSI link: %s) detected to be offline in the current discovery cycle.",
          gone.getOSSCSILink()));
      gone.setState(KIV_RESOURCE_STATE_OFFLINE);
      gone.setHealth(KIV_RESOURCE_HEALTH_CRITICAL);
      requestPush();
      if (events) generateEventOnStatusChange(&gone, &previous);
      continue;
    }

    paired[match] = true;
    kivDiskInfo& current = currentList[match];
    const std::string currentSerial = current.getSerialNumber();
    const std::string previousSerial = previous.getSerialNumber();
    if (!currentSerial.empty() && currentSerial != previousSerial) requestPush();
    // An empty serial number is an identification that did not answer (or did not before), not
    // another drive: only two numbers that differ make a serial change.
    const bool serialChanged =
        !currentSerial.empty() && !previousSerial.empty() && currentSerial != previousSerial;
    if (events && serialChanged) {
      // The drive that left is reported with its last known state against Offline.
      kivDiskInfo replaced = previous;
      replaced.setEventInfoString(eventText(
          "Detected change in disk serial number (Current serial number: %s; Last known serial "
          "number: %s).",
          currentSerial, previousSerial));
      previous.setState(KIV_RESOURCE_STATE_OFFLINE);
      previous.setHealth(KIV_RESOURCE_HEALTH_CRITICAL);
      generateEventOnStatusChange(&replaced, &previous);
      current.setEventInfoString("");
    }
    if (currentSerial.empty() || currentSerial == previousSerial) {
      // The same drive: what this identification left empty (or gave in a shorter form, or only as
      // the transport's generic answer) is taken from the drive's previous record.
      if (currentSerial.empty()) current.setSerialNumber(previousSerial);
      if (current.getPartNumber().empty()) current.setPartNumber(previous.getPartNumber());
      const std::string model = current.getModel();
      const std::string previousModel = previous.getModel();
      if (model.empty() || (model != previousModel && previousModel.find(model) != std::string::npos))
        current.setModel(previousModel);
      if (current.getCapacityBytes() == 0) current.setCapacityBytes(previous.getCapacityBytes());
      const std::string protocol = current.getProtocol();
      if (protocol.empty() || protocol == "ATA" || protocol == "0xf")
        current.setProtocol(previous.getProtocol());
      if (current.getMediaType().empty()) current.setMediaType(previous.getMediaType());
      const std::string revision = current.getRevision();
      const std::string previousRevision = previous.getRevision();
      if (revision.empty() ||
          (revision != previousRevision && previousRevision.find(revision) != std::string::npos))
        current.setRevision(previousRevision);
      if (current.getOSDeviceName().empty()) current.setOSDeviceName(previous.getOSDeviceName());
      current.setIfSSDWearPageSupported(previous.getIfSSDWearPageSupported());
      current.setIfTempPageSupported(previous.getIfTempPageSupported());
      if (current.getProtocol() != previous.getProtocol() ||
          current.getRevision() != previous.getRevision() ||
          current.getMediaType() != previous.getMediaType() ||
          current.getModel() != previous.getModel() ||
          current.getPartNumber() != previous.getPartNumber() ||
          current.getCapacityBytes() != previous.getCapacityBytes()) {
        KIV_LOG_DEBUG(kTag,
                      "%s - %s: Detected change in inventory attributes. Updated inventory will be "
                      "pushed to ZVK.",
                      current.getOSSCSILink().c_str(), current.getPhysicalLocation().c_str());
        requestPush();
      }
    }
    if (!usableSlot(current.getSlot())) current.setSlot(previous.getSlot());
    if (!usableLocation(current.getPhysicalLocation()))
      current.setPhysicalLocation(previous.getPhysicalLocation());
    discoverPhysicalDiskStatus(current);
    if (events) generateEventOnStatusChange(&current, &previous);
  }

  for (size_t j = 0; j < currentList.size(); ++j) {
    kivDiskInfo& current = currentList[j];
    const std::string location = current.getPhysicalLocation();
    const std::string slot = current.getSlot();
    const bool locationOk = usableLocation(location);
    const bool slotOk = usableSlot(slot);
    if (!locationOk && !slotOk) {
      KIV_LOG_DEBUG(kTag, "Skipping disk @ index %zu due to invalid location info. [%s, %s]", j,
                    location.c_str(), slot.c_str());
      continue;
    }
    bool known = false;
    for (kivDiskInfo& previous : previousList) {
      if ((locationOk && previous.getPhysicalLocation() == location) ||
          (slotOk && previous.getSlot() == slot)) {
        known = true;
        break;
      }
    }
    if (known) continue;
    if (paired[j]) {
      // Found again by its link at a slot or location no drive had: the same drive, already
      // refreshed and compared, whose place the inventory now shows.
      requestPush();
      continue;
    }
    discoverPhysicalDiskStatus(current);
    requestPush();
    if (events) {
      kivDiskInfo before = newDiskBaseline(kTag, current);
      generateEventOnStatusChange(&current, &before);
    }
  }

  lastPhysicalDrivesInventory = physicalDrivesInventory;
}
