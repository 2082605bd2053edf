#pragma once
// One physical network port of the host. Discovery turns one row of "localcli network nic list"
// into a port record: firmware and cable type from "localcli network nic get -n NAME" (run as an
// argument list, its output parsed in memory), the model and part number from the card's subsystem
// IDs in the saved PCI list, the manufacturer, the GeoID and the physical location. Besides, the
// class offers probes that read one port's facts on a Linux host: link speed from sysfs, hardware
// address and driver information through socket requests, product name and serial number through
// lspci, and the port's PCI description and physical location. No data members of its own: make
// one on the stack.
//
// Interface names and PCI addresses are checked before anything is built from them (a sysfs path, a
// fixed-size interface request, an lspci argument): a name must be a plain interface name of at most
// 15 characters (letters, digits, '_', '-', '.', no ".."), an address the "%04x:%02x:%02x.%x" form.
// A refused one gives the same answer as a port the host does not know.
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "PhyAdapterInventory.h"

class NICPhysicalAdapter {
 public:
  // ---- Discovery from the ESXi commands (the network manager's build) ----

  // Fills every field of `record` from one adapter-list row (ten columns: name, PCI address,
  // driver, admin status, link status, speed, duplex, MAC address, MTU, description). 0, or -1 for
  // a row of fewer columns than that (left out by the caller). A name or an address not of the
  // exact form above is kept in the record but used for nothing else: no command, no look-up.
  int discoverPhyAdapterInventory(PhyAdapterInventory& record, std::vector<std::string> row);
  // The firmware version of the port's details; `firmware` is left as it was when there is none.
  void getFWVersion(std::string interfaceName, std::string& firmware);
  // (subsystem vendor ID, subsystem device ID) of the address's block in the saved PCI list, each
  // as the text after the colon of its line; empty when not found.
  std::tuple<std::string, std::string> get_subvendor_subdevice(std::string pciAddress);
  // The model of the maker's adapter with these subsystem IDs (hexadecimal texts); `model` is left
  // as it was for IDs that cannot be read or that the model table does not list.
  void getNICModel(std::string subVendor, std::string subDevice, std::string& model);
  // The part number of a model text, or the empty text.
  std::string getPartNumValue(std::string model);

  // "localcli network nic get -n NAME" for a name of the checked form: true with its output (only
  // its field lines when it failed), false when it could not be run.
  bool readPortDetails(const std::string& interfaceName, std::string& details);
  // The firmware version in a port's details, as getFWVersion takes it.
  static void firmwareFromDetails(const std::string& details, std::string& firmware);
  // Status code 1 to 4 from a link-status text and the cable line of a port's details.
  static int adapterStatusFromDetails(const char* linkStatus, const std::string& details);

  // Subsystem IDs found so far, by PCI address as the adapter list prints it. Only IDs that were
  // found are kept: an address whose look-up found nothing is looked up again at the next build.
  static std::map<std::string, std::pair<std::string, std::string>> subVendorDevice;
  static std::mutex subVendorDeviceLock;

  // ---- Linux probes ----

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
  // file (install directory's tmp/kiv_nicAddDetails.txt), which it removes. Discovery keeps the
  // details in memory and writes no such file; a caller that left one there is served from it.
  int get_adapter_status(char* linkStatus);

  // The checks named above; true when the text may be used.
  static bool isValidInterfaceName(const char* interfaceName);
  static bool isValidPciAddress(const std::string& pciAddress);
};
