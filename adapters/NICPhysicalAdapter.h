#pragma once
// One physical network port of the host. Besides the discovery from the ESXi commands, the class
// offers probes that read one port's facts on a Linux host: link speed from sysfs, hardware address
// and driver information through socket requests, product name and serial number through lspci,
// and the port's PCI description and physical location. No data members: make one on the stack.
//
// Interface names and PCI addresses are checked before anything is built from them (a sysfs path, a
// fixed-size interface request, an lspci argument): a name must be a plain interface name of at most
// 15 characters (letters, digits, '_', '-', '.', no ".."), an address the "%04x:%02x:%02x.%x" form.
// A refused one gives the same answer as a port the host does not know.
#include <string>
#include <tuple>

class NICPhysicalAdapter {
 public:
  // Link speed in Mbps from /sys/class/net/<name>/speed; 0 when unreadable, -1 or 0xFFFF.
  int getSpeedMbps(const char* interfaceName);
  // "AA:BB:CC:DD:EE:FF" (upper-case), or the empty text.
  std::string getMACAddress(std::string interfaceName);
  // (firmware version, state text, health text, bus information) of the driver; state and health
  // come from get_adapter_status with the interface name in place of the link status.
  std::tuple<std::string, std::string, std::string, std::string> get_ethtool_info(
      const char* interfaceName);
  // (product name, serial number) from the VPD lines of "lspci -D -vv -s <address>".
  std::tuple<std::string, std::string> get_lspci_info(std::string pciAddress);
  // ("PCI <address> <GeoID>", physical-location code of the network adapter).
  std::tuple<std::string, std::string> getOemValues(std::string pciAddress);

  // Status code 1 to 4 from a link-status text and the cable line of the port's details scratch
  // file (install directory's tmp/kiv_nicAddDetails.txt), which it removes.
  int get_adapter_status(char* linkStatus);

  // The checks named above; true when the text may be used.
  static bool isValidInterfaceName(const char* interfaceName);
  static bool isValidPciAddress(const std::string& pciAddress);
};
