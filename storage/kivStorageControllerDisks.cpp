// The generic controller's drive discovery: the SCSI devices that sysfs shows below the controller's
// PCI function, identified from their sysfs attributes and over their SCSI generic nodes (INQUIRY
// and mode data, ATA IDENTIFY DEVICE for ATA drives), located by bay, then handed to the drive
// synchronisation, which reads each drive's health over the descriptors this pass opened.
//
// Paths are bounded as the attribute buffers are (255 characters): a path that does not fit is
// refused, never cut, since a cut path names another device.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kivCPtr.h"
#include "kivFd.h"
#include "kivLogFormat.h"
#include "kivPath.h"
#include "kivPhysLocInterface.h"
#include "kivScsiAttributes.h"
#include "kivScsiQueries.h"
#include "kivStorageController.h"
#include "kivStorageModels.h"
#include "kivSysfs.h"
#include "kivUtils.h"

const char* const SCSI_Protocol_Identifiers[16] = {
    "Fibre Channel", "Parallel SCSI", "SSA", "IEEE 1394", "SCSI RDMA Protocol", "iSCSI",
    "SAS",           "ADT",           "ATA", "UAS",       "SOP",                "0xb",
    "0xc",           "0xd",           "0xe", "0xf"};

namespace {

const char* const kTag = "STOR_CTLR";
const char* const kScsiDeviceDir = "/sys/class/scsi_device/";
// The bound of the path and link buffers of the discovery.
constexpr size_t kPathMax = 255;

// A malloc'ed attribute text trimmed of surrounding white space; "" for null.
std::string trimmedText(char* owned) {
  kivCPtr<char> text(owned);
  if (!text) return std::string();
  return trim_surrounding_whitespace(text.get());
}

// An ATA identify string: wordCount words from firstWord, bytes of each word swapped, trimmed.
std::string ataString(const unsigned char* identify, unsigned long firstWord,
                      unsigned long wordCount) {
  char text[2 * 64 + 1] = {};
  get_ata_string(text, identify, firstWord, wordCount);
  text[2 * wordCount] = '\0';
  return trim_surrounding_whitespace(text);
}

unsigned identifyWord(const unsigned char* identify, size_t word) {
  return identify[2 * word] | (static_cast<unsigned>(identify[2 * word + 1]) << 8);
}

// "SSD" for a non-rotating medium, "HDD" for a rotation rate in rpm, "" when the rate says neither
// (0: not reported; 0002h-0400h and FFFFh: reserved).
const char* mediaTypeOf(long rate) {
  if (rate == 1) return "SSD";
  if (rate >= 0x0401 && rate <= 0xFFFE) return "HDD";
  return "";
}

bool containsNoCase(const std::string& text, const char* word) {
  const size_t n = std::strlen(word);
  for (size_t i = 0; i + n <= text.size(); ++i)
    if (::strncasecmp(text.c_str() + i, word, n) == 0) return true;
  return false;
}

// The number after "/ata" in a link target, or -1.
int ataNumberOf(const char* target) {
  const char* ata = std::strstr(target, "/ata");
  int number = -1;
  if (ata == nullptr || std::sscanf(ata, "/ata%d", &number) != 1) return -1;
  return number;
}

}  // namespace

// One entry of /sys/class/scsi_device. True when the drive is this controller's and is kept, with
// its SCSI generic node open in the record; false (nothing left open) when it is skipped.
bool kivStorageController::discoverPhysicalDisk(const std::string& name, kivDiskInfo& disk) {
  const char* n = name.c_str();
  const std::string path = kScsiDeviceDir + name;
  disk.setOSSCSILink(name);
  if (path.size() > kPathMax) {
    KIV_LOG_DEBUG(kTag, "%s: Path longer than %zu characters. Skipping device.", n, kPathMax);
    return false;
  }
  // Only the start of the target matters (the PCI functions come first), so a longer one is read
  // cut to the buffer, never past it.
  char target[kPathMax + 1];
  const ssize_t length = ::readlink(kivpath::rooted(path).c_str(), target, kPathMax);
  if (length < 0) {
    KIV_LOG_DEBUG(kTag, "%s: readlink failed! (%d) Skipping device %s.", n, errno, path.c_str());
    return false;
  }
  target[length] = '\0';
  KIV_LOG_DEBUG(kTag, "%s: Scsi Link %s  -- buffer %s", n, target, path.c_str());

  // Slashes on both sides: a location that is only a prefix of another one does not match.
  const std::string location = getPciLocation();
  if (std::strstr(target, ("/" + location + "/").c_str()) == nullptr) {
    KIV_LOG_DEBUG(kTag, "%s: Skipping device since it is not hosted by controller at %s.", n,
                  location.c_str());
    return false;
  }
  KIV_LOG_DEBUG(kTag, "%s: Device is presented by controller 0x%X 0x%X @ [%s]", n, getChipsetID(),
                getBoardID(), location.c_str());
  const int ataNumber = ataNumberOf(target);
  if (ataNumber >= 0) disk.setATADeviceNumber(ataNumber);

  kivCPtr<char> generic(get_ScsiGeneric(n));
  if (!generic) {
    KIV_LOG_DEBUG(kTag, "%s: Failed to get generic device.", n);
    return false;
  }
  const std::string device = std::string("/dev/") + generic.get();
  if (device.size() > kPathMax) {
    KIV_LOG_DEBUG(kTag, "%s: Generic device path longer than %zu characters. Skipping device.", n,
                  kPathMax);
    return false;
  }
  disk.setOSDeviceName(device);
  kivFd fd(::open(kivpath::rooted(device).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    KIV_LOG_DEBUG(kTag, "%s: Unable to open %s: (%d %d). Skipping device.", n, device.c_str(), -1,
                  errno);
    return false;
  }

  const std::string rawModel = trimmedText(get_DiskModel(n));
  if (containsNoCase(rawModel, "LOGICAL VOLUME")) {
    KIV_LOG_INFO(kTag, "%s: Skipping logical drive %s", n, device.c_str());
    return false;  // volumes a RAID controller presents are no drives
  }
  if (!is_direct_access_block_device(n)) {
    KIV_LOG_INFO(kTag, "%s: Skipping since it is not a direct-access block device", n);
    return false;
  }

  std::string serial = trimmedText(get_unit_sn_from_sysfs_vpd_pg80(n));
  if (!serial.empty()) {
    KIV_LOG_DEBUG(kTag, "%s: Disk serialnum from page 80: %s", n, serial.c_str());
  } else {
    serial = trimmedText(get_unit_sn_from_sysfs_inquiry(n));
    if (!serial.empty()) KIV_LOG_DEBUG(kTag, "%s: Disk serialnum from inquiry: %s", n, serial.c_str());
  }
  disk.setSerialNumber(serial);
  disk.setModel(rawModel);
  KIV_LOG_DEBUG(kTag, "%s: Disk Model %s", n, rawModel.c_str());
  disk.setPartNumber(getDiskPartNumber(rawModel, nullptr));

  // All ones is the reader's "size unreadable"; no sector count that large is a byte count.
  const uint64_t sectors = get_BlockSize(n);
  const uint64_t bytes = sectors <= UINT64_MAX / 512 ? sectors * 512 : 0;
  disk.setCapacityBytes(bytes);
  KIV_LOG_DEBUG(kTag, "%s: Drv size %lu Blocks, %lu bytes", n, static_cast<unsigned long>(sectors),
                static_cast<unsigned long>(bytes));

  const std::string revision = trimmedText(get_sas_DiskRev(n));
  disk.setRevision(revision);
  KIV_LOG_DEBUG(kTag, "%s: SCSI PhyDrvFWRev %s", n, revision.c_str());

  kivCPtr<char> vendor(get_DiskVendor(n));
  std::string manufacturer;
  if (vendor) kivUtils().trimLeadingTrailingSpaces(vendor.get(), manufacturer);
  if (manufacturer.empty()) KIV_LOG_DEBUG(kTag, "%s: Unable to determine disk manufacturer.", n);
  disk.setManufacturer(manufacturer);

  std::string protocol;
  if (vendor && std::strcmp(vendor.get(), "ATA     ") == 0) {
    KIV_LOG_DEBUG(kTag, "%s: Device %s: Found an ATA disk", n, device.c_str());
    protocol = "ATA";
  } else {
    const int identifier = get_scsi_transport_protocol(fd.get());
    if (identifier >= 0 && identifier <= 15) {
      protocol = SCSI_Protocol_Identifiers[identifier];
      KIV_LOG_DEBUG(kTag, "%s: Device %s: Protocol %d (%s)", n, device.c_str(), identifier,
                    protocol.c_str());
    }
  }
  disk.setProtocol(protocol);
  if (protocol.empty() || protocol == "0xf") KIV_LOG_DEBUG(kTag, "%s: Unable to identify disk protocol.", n);

  // An ATA drive is identified by its IDENTIFY DEVICE data; one that does not answer it keeps its
  // sysfs identity and is asked for its rotation rate as any other drive is.
  bool identified = false;
  if (protocol == "ATA") {
    unsigned char identify[512] = {};
    unsigned long identifyLength = sizeof identify;
    identified = get_ata_identify_device_info(fd.get(), identify, &identifyLength) == 0;
    if (identified) {
      KIV_LOG_DEBUG(kTag, "Gathering inventory from ATA device.");
      disk.setProtocol("ATA");
      disk.setSerialNumber(ataString(identify, 10, 10));
      disk.setRevision(ataString(identify, 23, 4));
      const std::string model = ataString(identify, 27, 20);
      disk.setModel(model);
      disk.setPartNumber(getDiskPartNumber(model, nullptr));
      const unsigned rotation = identifyWord(identify, 217);
      const unsigned capabilities = identifyWord(identify, 76);
      const unsigned major = identifyWord(identify, 80);
      const char* media = mediaTypeOf(rotation);
      if (*media != '\0') disk.setMediaType(media);
      if (capabilities != 0 && capabilities != 0xFFFF) disk.setProtocol("SATA");
      disk.setATAMajorRevision(static_cast<int>(major));
      KIV_LOG_DEBUG(kTag,
                    "%s: ATA Info: Serial#=%s FW=%s Model=%s Part#=%s NMRR=0x%X Capability=0x%X "
                    "ATA_Rev=0x%X [%s]",
                    n, disk.getSerialNumber().c_str(), disk.getRevision().c_str(), model.c_str(),
                    disk.getPartNumber().c_str(), rotation, capabilities, major,
                    (major & 0xFE00) != 0 ? "ACS-2 or later" : "Non ACS-2");
    }
  }
  if (!identified) {
    const int rotation = get_scsi_disk_medium_rotation_rate(fd.get());
    const char* media = mediaTypeOf(rotation);
    if (*media != '\0')
      disk.setMediaType(media);
    else
      KIV_LOG_DEBUG(kTag, "%s: Unable to determine media type (0x%x).", n,
                    static_cast<unsigned>(rotation));
  }

  discoverPhysicalDiskSlotNumber(disk);
  std::string physicalLocation = KIV_PHYSLOC_NONE;
  const std::string slotText = disk.getSlot();
  int slot = -1;
  const int converted = string_to_int(slotText.c_str(), slot);
  if (converted != 0) slot = -1;
  if (converted == 0)
    physicalLocation = kivPhysLocFactory::getPhysLocInterface()->getPhysLocForChassisDriveSlot(
        location, slot);
  KIV_LOG_DEBUG(kTag,
                "%s: Disk Device [%s] @ slot [%s] on HBA pciloc=[%s]: phyloc=[%s] (slot=[%d], "
                "ret=[%d])",
                n, device.c_str(), slotText.c_str(), location.c_str(), physicalLocation.c_str(), slot,
                converted);
  disk.setPhysicalLocation(physicalLocation);

  if (!validatePhysicalDisk(disk)) {
    KIV_LOG_DEBUG(kTag, "%s: Not allowed as physical drive during validation.", n);
    return false;
  }
  disk.setOSSGHandle(fd.release());
  return true;
}

int kivStorageController::discoverPhysicalDiskInventory(std::vector<kivDiskInfo>& out) {
  std::lock_guard<std::recursive_mutex> lock(ctlrLock);
  const bool removing = removePending.load();
  KIV_LOG_DEBUG(kTag, "Gathering disk inventory for controller @ %s [0x%X, 0x%X] [%d].",
                getPciLocation().c_str(), getChipsetID(), getBoardID(), removing ? 1 : 0);
  if (removing) {
    KIV_LOG_DEBUG(kTag, "%s: Return last known PD inventory for removed controller.",
                  getPciLocation().c_str());
    out = physicalDrivesInventory;
    return 0;
  }

  lastPhysicalDrivesInventory = physicalDrivesInventory;
  physicalDrivesInventory.clear();

  // The descriptors this pass opens live until the synchronisation has read the drives' health,
  // and no longer, however the pass ends.
  struct CloseHandles {
    kivStorageController& controller;
    ~CloseHandles() { controller.closeDriveHandles(); }
  } closeHandles{*this};

  struct dirent** list = nullptr;
  const int count = ::scandir(kivpath::rooted(kScsiDeviceDir).c_str(), &list, file_select, alphasort);
  {
    kivCArray<struct dirent> entries(list, count);
    for (int i = 0; i < entries.size(); ++i) {
      kivDiskInfo disk;
      if (discoverPhysicalDisk(entries[i]->d_name, disk)) physicalDrivesInventory.push_back(disk);
    }
  }

  synchronizePhysicalDrivesInventory();
  closeDriveHandles();

  out.clear();
  for (kivDiskInfo& disk : physicalDrivesInventory)
    if (!disk.getDeviceMissing()) out.push_back(disk);
  return 0;
}

// The previous list is a copy of the current one: it is cleared of the numbers too, so that no
// record names a closed descriptor.
void kivStorageController::closeDriveHandles() {
  std::lock_guard<std::recursive_mutex> lock(ctlrLock);
  for (kivDiskInfo& disk : physicalDrivesInventory) {
    if (disk.getOSSGHandle() >= 0) ::close(disk.getOSSGHandle());
    disk.setOSSGHandle(-1);
  }
  for (kivDiskInfo& disk : lastPhysicalDrivesInventory) disk.setOSSGHandle(-1);
}
