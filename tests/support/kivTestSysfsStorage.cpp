/*
 * Lays out, below a scratch root, the files and links that sysfs shows for PCI functions, SCSI
 * hosts and SCSI devices. The host maker returns the directory that the device maker builds in, so
 * the host comes first. Both give the new directory a class directory of its own and link to it
 * from /sys/class, with relative links that stay inside the scratch root. The ATA helpers cut text
 * out of a captured IDENTIFY block and fill a device spec for the device maker.
 */
#include "kivTestSysfsStorage.h"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace kivtest {

namespace {

// Only the link's own place is mapped into the root; the target is stored as given and so must be
// relative. An existing entry makes symlink fail and this throw.
void link(const ScratchRoot& root, const std::string& target, const std::string& at) {
  if (::symlink(target.c_str(), root.path(at).c_str()) != 0)
    throw std::runtime_error("symlink " + at);
}

// The system path without its "/sys/" start.
std::string belowSys(const std::string& path) { return path.substr(5); }

}  // namespace

void writePciFunction(const ScratchRoot& root, const std::string& pciPath, uint16_t vendor,
                      uint16_t device, uint16_t subVendor, uint16_t subDevice) {
  const std::string function = "/sys/devices/" + pciPath;
  auto writeHex = [&](const char* attr, uint16_t v) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%04x\n", v);
    root.write(function + "/" + attr, hex);
  };
  writeHex("vendor", vendor);
  writeHex("device", device);
  writeHex("subsystem_vendor", subVendor);
  writeHex("subsystem_device", subDevice);
}

std::string makeScsiHost(const ScratchRoot& root, const std::string& parent, const std::string& name,
                         const std::map<std::string, std::string>& attributes) {
  const std::string host = "/sys/devices/" + parent + "/" + name;
  const std::string classDir = host + "/scsi_host/" + name;
  root.mkdir(classDir);
  // Resolved from classDir, the three steps up reach scsi_host, the host and then parent, so
  // adding name ends at the host directory.
  link(root, "../../../" + name, classDir + "/device");
  for (const auto& a : attributes) root.write(classDir + "/" + a.first, a.second);
  root.mkdir("/sys/class/scsi_host");
  link(root, "../../" + belowSys(classDir), "/sys/class/scsi_host/" + name);
  return host;
}

std::string makeScsiDevice(const ScratchRoot& root, const std::string& hostDirectory,
                           const ScsiDeviceSpec& spec) {
  std::string dir = hostDirectory + "/";
  if (!spec.below.empty()) dir += spec.below + "/";
  dir += spec.address;
  root.mkdir(dir);
  if (!spec.vendor.empty()) root.write(dir + "/vendor", spec.vendor + "\n");
  if (!spec.model.empty()) root.write(dir + "/model", spec.model + "\n");
  if (!spec.rev.empty()) root.write(dir + "/rev", spec.rev + "\n");
  root.write(dir + "/type", std::to_string(spec.type) + "\n");
  if (spec.vpdPage && !spec.vpdSerial.empty()) {
    // Page header: code 80h in the second byte, the length in the last. One byte of length is
    // right for serials up to 255 characters.
    std::string page = {0x00, static_cast<char>(0x80), 0x00,
                        static_cast<char>(spec.vpdSerial.size())};
    root.write(dir + "/vpd_pg80", page + spec.vpdSerial);
  }
  if (!spec.inquirySerial.empty()) {
    std::string inquiry(96, ' ');
    inquiry[0] = static_cast<char>(spec.type);
    inquiry[1] = 0;
    inquiry[2] = 6;
    inquiry[3] = 2;
    // The additional length counts the bytes after this one: 96 - 5 = 91.
    inquiry[4] = 91;
    // Padding first and cutting afterwards gives exactly 8, 16 and 20 bytes, so these replacements
    // never change the 96-byte length.
    inquiry.replace(8, 8, (spec.vendor + "        ").substr(0, 8));
    inquiry.replace(16, 16, (spec.model + std::string(16, ' ')).substr(0, 16));
    inquiry.replace(36, 20, (spec.inquirySerial + std::string(20, ' ')).substr(0, 20));
    root.write(dir + "/inquiry", inquiry);
  }
  if (!spec.block.empty())
    root.write(dir + "/block/" + spec.block + "/size", std::to_string(spec.sectors) + "\n");
  if (!spec.generic.empty()) root.mkdir(dir + "/scsi_generic/" + spec.generic);

  const std::string classDir = dir + "/scsi_device/" + spec.address;
  root.mkdir(classDir);
  link(root, "../../../" + spec.address, classDir + "/device");
  root.mkdir("/sys/class/scsi_device");
  link(root, "../../" + belowSys(classDir), "/sys/class/scsi_device/" + spec.address);
  return dir;
}

std::string ataIdentify(const std::string& realDataFile) {
  // Tagged blocks: four-character tag, 32-bit big-endian length, the bytes.
  const std::string d = readFile(realDataFile);
  size_t i = 0;
  while (i + 8 <= d.size()) {
    const unsigned char* l = reinterpret_cast<const unsigned char*>(d.data() + i + 4);
    const size_t n = (size_t(l[0]) << 24) | (size_t(l[1]) << 16) | (size_t(l[2]) << 8) | l[3];
    if (d.compare(i, 4, "IDFY") == 0) return d.substr(i + 8, n);
    i += 8 + n;
  }
  return std::string();
}

std::string ataText(const std::string& identify, size_t firstWord, size_t words, bool trim) {
  std::string s;
  for (size_t w = firstWord; w < firstWord + words && 2 * w + 1 < identify.size(); ++w) {
    s += identify[2 * w + 1];
    s += identify[2 * w];
  }
  if (!trim) return s;
  s = s.substr(0, s.find('\0'));  // a C text ends there
  const size_t b = s.find_first_not_of(" \t\n\r\f\v");
  const size_t e = s.find_last_not_of(" \t\n\r\f\v");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

unsigned ataWord(const std::string& identify, size_t word) {
  // Low byte first: the bytes 34h 12h give 0x1234. The casts stop a byte of 80h or more from
  // spreading its sign bits. The block must hold both bytes, as the index is not checked.
  return static_cast<unsigned char>(identify[2 * word]) |
         (static_cast<unsigned>(static_cast<unsigned char>(identify[2 * word + 1])) << 8);
}

void sataDeviceFromIdentify(const std::string& identify, ScsiDeviceSpec& spec) {
  spec.vendor = "ATA     ";
  spec.model = ataText(identify, 27, 20, false).substr(0, 16);
  const std::string firmware = ataText(identify, 23, 4, false);
  // "AB12CD34" gives "CD34"; with "AB12    " the second half is blank and the first, "AB12", is
  // taken. Fewer than four characters make substr throw std::out_of_range.
  spec.rev = firmware.substr(4, 4) != "    " ? firmware.substr(4, 4) : firmware.substr(0, 4);
  spec.vpdSerial = ataText(identify, 10, 10, false);
}

}  // namespace kivtest
