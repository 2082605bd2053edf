#pragma once
// Test side of the network manager's stand-in commands: "localcli network nic list" and
// "localcli network nic get -n NAME" (sim/bin/localcli) print network_nic_list.txt and
// network_nic_get_NAME.txt under the root's sim/localcli/. These write them in the real commands'
// layouts, each in one step (a new file renamed into place), so a daemon that runs the command
// meanwhile sees the old text or the new one, never half of it.
#include <string>
#include <vector>

namespace kivtest {

class ScratchRoot;

// One row of the adapter list, in its column order.
struct NicPort {
  std::string name;
  std::string pci;
  std::string driver = "ixgben";
  std::string admin = "Up";
  std::string link = "Up";
  std::string speed = "10000";
  std::string duplex = "Full";
  std::string mac;
  std::string mtu = "1500";
  std::string description = "Intel(R) Ethernet Controller X540-AT2";
};

// The list as the real command prints it: a heading, a rule of dashes, one row per port; columns as
// wide as their widest entry and two blanks apart, Speed and MTU right-aligned.
std::string nicListText(const std::vector<NicPort>& ports);
void writeNicList(const ScratchRoot& root, const std::vector<NicPort>& ports);
// A row with the given name, PCI address, link status, speed and MAC address; the other columns
// keep their defaults.
NicPort nicPort(const std::string& name, const std::string& pci, const std::string& link,
                const std::string& speed, const std::string& mac);
// The four ports of the committed fixture sim/fixtures/localcli/network_nic_list.txt (the demo's).
std::vector<NicPort> demoNicPorts();

// One port's details as "nic get" prints them (indented "Key: Value" lines, the driver's lines
// below "Driver Info:"), with its firmware version, cable type and link status.
std::string nicDetailsText(const std::string& name, const std::string& firmware,
                           const std::string& cable, const std::string& link);
void writeNicDetails(const ScratchRoot& root, const std::string& name, const std::string& firmware,
                     const std::string& cable, const std::string& link);

// The network manager's waits shortened for tests: a timed wait (and probe distance) of 1 s, a
// 20 ms pause after a failed running check.
void useShortNicTiming();
// The PCI function 0000:c3:00.0 as an on-board adapter: physical location 3B01010000000902 (any
// other address has none; the interface is set process-wide), GeoID r001u01p0i00, and subsystem
// 1fa0:2103 in the saved PCI list under the root.
void placeNicOnBoard(const ScratchRoot& root);

}  // namespace kivtest
