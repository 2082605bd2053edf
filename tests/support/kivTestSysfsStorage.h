#pragma once
// Sysfs trees of storage controllers and their drives under a scratch root, laid out as the kernel
// lays them out, for the generic controller and factory: PCI functions with their id files, SCSI
// hosts with their class links and attributes, and SCSI devices (the class link, the attributes the
// kernel copies from INQUIRY and VPD pages, the block device and the SCSI generic node's entry).
// The drive behind a node is a sim/sgdev fixture (kivSgDev.h).
#include <cstdint>
#include <map>
#include <string>

#include "kivTestSupport.h"

namespace kivtest {

// "/sys/devices/<pciPath>" with vendor, device, subsystem_vendor and subsystem_device files
// ("0x1234\n"). pciPath runs from the root bus: "pci0000:00/0000:00:03.0/0000:3b:00.0".
void writePciFunction(const ScratchRoot& root, const std::string& pciPath, uint16_t vendor,
                      uint16_t device, uint16_t subVendor, uint16_t subDevice);

// A SCSI host NAME at "/sys/devices/<parent>/NAME" (parent: a PCI path, or one with a port or ATA
// directory after it, "…/0000:00:17.0/ata3"), its class link "/sys/class/scsi_host/NAME", and the
// given attributes of the host ("state", "proc_name", "firmware_revision", …) written as they
// stand. Returns the host's device directory (a system path).
std::string makeScsiHost(const ScratchRoot& root, const std::string& parent, const std::string& name,
                         const std::map<std::string, std::string>& attributes = {});

// One SCSI device as the kernel shows it.
struct ScsiDeviceSpec {
  std::string address;        // H:C:T:L, the entry of /sys/class/scsi_device
  std::string below;          // directories between the host and the device ("port-0:1/end_device-0:1/target0:0:1")
  std::string vendor;         // attribute text, as the kernel pads it ("SEAGATE ", "ATA     ")
  std::string model;
  std::string rev;
  int type = 0;               // peripheral device type
  std::string vpdSerial;      // serial of the sysfs VPD page 80h copy; no file when empty
  bool vpdPage = true;        // false: no vpd_pg80 file even with a serial
  std::string inquirySerial;  // bytes 36-55 of the sysfs INQUIRY copy; no file when empty
  std::string block;          // block device name ("sdb"); none when empty
  uint64_t sectors = 0;       // its size attribute
  std::string generic;        // the SCSI generic node's name ("sg2"); none when empty
};
// Lays the device out below a host made by makeScsiHost. Returns the device's directory.
std::string makeScsiDevice(const ScratchRoot& root, const std::string& hostDirectory,
                           const ScsiDeviceSpec& spec);

// The 512 bytes of IDENTIFY DEVICE of a real-data file (kivtest::realAtaData), and an ATA string of
// it (words swapped into characters; trimmed unless asked otherwise).
std::string ataIdentify(const std::string& realDataFile);
std::string ataText(const std::string& identify, size_t firstWord, size_t words, bool trim = true);
unsigned ataWord(const std::string& identify, size_t word);
// The sysfs attributes the kernel's SCSI/ATA translation gives a SATA drive: vendor "ATA     ", the
// first 16 characters of the model, the firmware revision's 4 characters and the 20-character
// serial number as VPD page 80h.
void sataDeviceFromIdentify(const std::string& identify, ScsiDeviceSpec& spec);

}  // namespace kivtest
