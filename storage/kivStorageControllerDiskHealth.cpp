// The generic controller's drive health: state, health and event text of one drive from what the
// drive reports over its SCSI generic node (SAS: informational exceptions, temperature and solid
// state media log pages; ATA: the extended comprehensive SMART error log and the Device Statistics
// log).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "SASResourceManager.h"
#include "kivCPtr.h"
#include "kivFd.h"
#include "kivLogFormat.h"
#include "kivPath.h"
#include "kivScsiAttributes.h"
#include "kivScsiQueries.h"
#include "kivStorageController.h"
#include "kivStorageModels.h"

namespace {

const char* const kTag = "STOR_CTLR";
constexpr size_t kPathMax = 255;
constexpr size_t kEventTextMax = 255;
// A drive is healthy only while its used endurance stays below this percentage.
constexpr int kWearThreshold = 95;
// The start of the event text of a drive whose SCSI generic node cannot be opened.
const char* const kUnopenableNode = "Unable to open SCSI generic device ";

template <typename... Args>
std::string eventText(const char* format, Args... args) {
  char text[kEventTextMax + 1];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

void rate(kivDiskInfo& disk, KIV_RESOURCE_STATE state, KIV_RESOURCE_HEALTH health,
          const std::string& text) {
  disk.setState(state);
  disk.setHealth(health);
  disk.setEventInfoString(text);
}

// Health from the readings: healthy when no error is reported, the wear is below the threshold
// and, when both temperatures were read, the drive is not above its maximum operating one.
void rateReadings(kivDiskInfo& disk, int errors, int wear, bool temperatures, int current,
                  int maximum, bool longSummary) {
  if (errors == 0 && wear < kWearThreshold && (!temperatures || current <= maximum)) {
    rate(disk, KIV_RESOURCE_STATE_RUNNING, KIV_RESOURCE_HEALTH_OK, "");
    return;
  }
  const std::string text =
      longSummary
          ? eventText("[SSD Wear percentage (%d); Threshold (%d)], [Current Temp (%d C); Max "
                      "Operating Temperature (%d C)], [%d errors reported in Summary SMART error "
                      "log / Informational Exceptions log page.]",
                      wear, kWearThreshold, current, maximum, errors)
          : eventText("[SSD Wear percentage (%d); Threshold (%d)], [%d errors reported in Summary "
                      "SMART error log / Informational Exceptions log page.]",
                      wear, kWearThreshold, errors);
  rate(disk, KIV_RESOURCE_STATE_PREDICTIVE_FAILURE, KIV_RESOURCE_HEALTH_WARNING, text);
}

void logStatus(const char* kind, kivDiskInfo& disk, int errors, int current, int maximum,
               int wear) {
  KIV_LOG_DEBUG(kTag, "%s: %s Disk Status: %s %s [S=%s; H=%s] (H=%d, T=%d, M=%d, W=%d)",
                disk.getOSSCSILink().c_str(), kind, disk.getOSDeviceName().c_str(),
                disk.getMediaType().c_str(), kivResourceStateText(disk.getState()),
                kivResourceHealthText(disk.getHealth()), errors, current, maximum, wear);
}

bool pageNotSupported(int status) {
  return status == KIV_SCSI_ILLEGAL_REQUEST || status == KIV_SCSI_ABORTED_COMMAND;
}

void ataStatus(kivDiskInfo& disk, int fd) {
  const std::string link = disk.getOSSCSILink();
  const char* l = link.c_str();

  int wear = -1;
  if (disk.getMediaType() == "SSD") {
    KIV_LOG_DEBUG(kTag, "diskInfo.getIfSSDWearPageSupported() is %d",
                  disk.getIfSSDWearPageSupported() ? 1 : 0);
    if (disk.getIfSSDWearPageSupported()) {
      wear = get_sata_ssd_wear(fd);
      if (pageNotSupported(wear)) {
        KIV_LOG_WARNING(kTag,
                        "%s: The SSD Statistics Page(07h) is not supported by Device Statistics "
                        "Log(04h)",
                        l);
        disk.setIfSSDWearPageSupported(false);
      } else if (wear < 0) {
        KIV_LOG_DEBUG(kTag, "%s: Failed to determine ATA SSD wear [%d].", l, wear);
      }
    }
  }

  // The temperature statistics exist from ACS-2 on (major revision bits 9-15).
  int current = -1, maximum = -1;
  bool temperatures = false;
  if ((disk.getATAMajorRevision() & 0xFE00) != 0 && disk.getIfTempPageSupported()) {
    char* raw = nullptr;
    unsigned long length = 0;
    const int status = get_sata_temp(fd, &raw, &length);
    kivCPtr<char> page(raw);
    if (status == 0 && page) {
      const unsigned char* b = reinterpret_cast<const unsigned char*>(page.get());
      if (length > 95)
        KIV_LOG_DEBUG(kTag,
                      "%s: ATA Temperature Info: [Rev=0x%02x%02x, Page=0x%02x, CT=0x%02x, "
                      "Flags=0x%02x, MT=0x%02x, Flags=0x%02x]",
                      l, b[1], b[0], b[2], b[8], b[15], b[88], b[95]);
      int t = -1, m = -1;
      if (sata_parse_current(page.get(), length, &t) && sata_parse_mcot(page.get(), length, &m)) {
        current = t;
        maximum = m;
        temperatures = true;
      } else {
        KIV_LOG_DEBUG(kTag, "%s: Failed to read ATA temp values from log page. ", l);
      }
    } else if (pageNotSupported(status)) {
      KIV_LOG_WARNING(kTag,
                      "%s: The Temperature Statistics Page(05h) is not supported by Device "
                      "Statistics Log(04h)",
                      l);
      disk.setIfTempPageSupported(false);
    } else {
      KIV_LOG_DEBUG(kTag, "%s: Failed to retrieve ATA temp. (%d)", l, status);
    }
  }

  const int errors = get_sata_health(fd);
  if (errors < 0)
    rate(disk, KIV_RESOURCE_STATE_FAILED, KIV_RESOURCE_HEALTH_CRITICAL,
         "Failed to read Summary SMART Error Log from disk drive.");
  else
    rateReadings(disk, errors, wear, temperatures, current, maximum, temperatures);
  logStatus("ATA", disk, errors, current, maximum, wear);
}

void sasStatus(kivDiskInfo& disk, int fd) {
  const std::string link = disk.getOSSCSILink();
  const char* l = link.c_str();

  int wear = -1;
  if (disk.getMediaType() == "SSD") {
    wear = get_sas_ssd_wear(fd);
    if (wear < 0) KIV_LOG_DEBUG(kTag, "%s: Failed to determine SAS SSD wear [%d].", l, wear);
  }

  int current = -1, maximum = -1;
  bool temperatures = false;
  kivCPtr<char> page(get_sas_temp(fd));
  if (page) {
    current = sas_parse_current(page.get());
    maximum = sas_parse_mcot(page.get());
    temperatures = true;
  } else {
    KIV_LOG_DEBUG(kTag, "%s: Failed to determine SAS temp. Looking up unit temp.", l);
    current = get_unit_temp(fd);
  }

  const int errors = get_sas_health(fd);
  if (errors < 0)
    rate(disk, KIV_RESOURCE_STATE_FAILED, KIV_RESOURCE_HEALTH_CRITICAL,
         "Failed to read Informational Exceptions log page from disk drive.");
  else
    rateReadings(disk, errors, wear, temperatures, current, maximum, true);
  logStatus("SAS", disk, errors, current, maximum, wear);
}

}  // namespace

bool kivStorageController::ratedForUnopenableNode(kivDiskInfo& disk) {
  return disk.getEventInfoString().compare(0, std::strlen(kUnopenableNode), kUnopenableNode) == 0;
}

int kivStorageController::discoverPhysicalDiskStatus(kivDiskInfo& disk) {
  const std::string link = disk.getOSSCSILink();
  const char* l = link.c_str();

  // During a discovery the drive's node is open already; between discoveries it is opened here.
  kivFd owned;
  int fd = disk.getOSSGHandle();
  if (fd < 0) {
    kivCPtr<char> generic(get_ScsiGeneric(l));
    const std::string device = generic ? std::string("/dev/") + generic.get() : std::string();
    if (!generic || device.size() > kPathMax) {
      // A node name too long for the path buffer is not opened under a cut name either.
      KIV_LOG_DEBUG(kTag, "%s: Unable to find scsi generic device. Marking disk as offline.", l);
      rate(disk, KIV_RESOURCE_STATE_OFFLINE, KIV_RESOURCE_HEALTH_CRITICAL,
           eventText("SCSI generic device for SCSI link %s not available.", l));
      return 0;
    }
    owned.reset(::open(kivpath::rooted(device).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!owned.valid()) {
      const int error = errno;
      const bool gone = error == ENODEV || error == ENXIO;
      KIV_LOG_DEBUG(kTag,
                    gone ? "%s: Unable to open %s: (%d %d). Marking disk as offline."
                         : "%s: Unable to open %s: (%d %d). Marking disk as failed.",
                    l, device.c_str(), -1, error);
      const std::string text = eventText("%s%s (SCSI link: %s). Error number: %d.", kUnopenableNode,
                                         device.c_str(), l, error);
      // A rebuild rediscovers the controller. A drive that already reported this very failure has
      // been rediscovered since (the discovery skips it, and its placeholder keeps this rating):
      // asking again would rebuild the whole cache at every poll for as long as the node cannot
      // be opened.
      const bool known = disk.getEventInfoString() == text;
      rate(disk, gone ? KIV_RESOURCE_STATE_OFFLINE : KIV_RESOURCE_STATE_FAILED,
           KIV_RESOURCE_HEALTH_CRITICAL, text);
      if (!known) SASResourceManager::invalidateInventoryCache();
      return 0;
    }
    fd = owned.get();
  }

  // Another drive at this address: the next cache build discovers it. A page of blanks names no
  // drive (the discovery takes the serial number from elsewhere then) and is not compared.
  kivCPtr<char> vpdSerial(get_unit_sn_from_sysfs_vpd_pg80(l));
  if (vpdSerial) {
    KIV_LOG_DEBUG(kTag, "%s: Disk serialnum from sysfs VPD page 80: %s", l, vpdSerial.get());
    const std::string serial = trim_surrounding_whitespace(vpdSerial.get());
    const std::string known = disk.getSerialNumber();
    if (!serial.empty() && serial != known) {
      KIV_LOG_DEBUG(kTag, "%s: Detected change in disk serial number: [%s, %s].", l, serial.c_str(),
                    known.c_str());
      rate(disk, KIV_RESOURCE_STATE_OFFLINE, KIV_RESOURCE_HEALTH_CRITICAL,
           eventText("Detected change in disk serial number (Current serial number: %s; Last known "
                     "serial number: %s).",
                     serial.c_str(), known.c_str()));
      SASResourceManager::invalidateInventoryCache();
      return 0;
    }
  }

  const std::string protocol = disk.getProtocol();
  if (protocol == "SATA" || protocol == "ATA") {
    ataStatus(disk, fd);
  } else if (protocol == "SAS") {
    sasStatus(disk, fd);
  } else if (protocol.empty()) {
    rate(disk, KIV_RESOURCE_STATE_FAILED, KIV_RESOURCE_HEALTH_CRITICAL,
         "Unable to determine the transport protocol of the disk drive.");
  } else {
    KIV_LOG_DEBUG(kTag, "%s: Unknown disk protocol [%s]", l, protocol.c_str());
    rate(disk, KIV_RESOURCE_STATE_UNKNOWN, KIV_RESOURCE_HEALTH_UNKNOWN,
         eventText("Unknown transport protocol (%s) for disk drive. (SCSI link: %s)",
                   protocol.c_str(), l));
  }
  return 0;
}
