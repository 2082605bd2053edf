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
// The four ports of the committed fixture sim/fixtures/localcli/network_nic_list.txt (the demo's).
std::vector<NicPort> demoNicPorts();

// One port's details as "nic get" prints them (indented "Key: Value" lines, the driver's lines
// below "Driver Info:"), with its firmware version, cable type and link status.
std::string nicDetailsText(const std::string& name, const std::string& firmware,
                           const std::string& cable, const std::string& link);
void writeNicDetails(const ScratchRoot& root, const std::string& name, const std::string& firmware,
                     const std::string& cable, const std::string& link);

}  // namespace kivtest
