#include "kivTestNic.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "NICResourceManager.h"
#include "kivPhysLocInterface.h"
#include "kivTestPhysLoc.h"
#include "kivTestSupport.h"
#include "kivUtils.h"

namespace kivtest {

namespace {

std::vector<std::string> columns(const NicPort& p) {
  // The order must match the heading in nicListText, which also picks the right-aligned columns by
  // their index here.
  return {p.name, p.pci, p.driver, p.admin, p.link, p.speed, p.duplex, p.mac, p.mtu, p.description};
}

class OnBoardLocation : public FakePhysLocBase {
 public:
  std::string getPhysLocForNetworkAdapter(std::string address) override {
    return address == "0000:c3:00.0" ? "3B01010000000902" : KIV_PHYSLOC_NONE;
  }
};

}  // namespace

std::string nicListText(const std::vector<NicPort>& ports) {
  const std::vector<std::string> heading = {"Name",  "PCI Device", "Driver",      "Admin Status",
                                            "Link Status", "Speed", "Duplex", "MAC Address",
                                            "MTU", "Description"};
  // Widths start at the heading lengths and grow to the longest cell. With an MTU of 1500 the
  // ninth column goes from 3 to 4, and the heading itself is then printed with a blank before it.
  std::vector<size_t> width;
  for (const std::string& h : heading) width.push_back(h.size());
  for (const NicPort& p : ports) {
    std::vector<std::string> c = columns(p);
    for (size_t i = 0; i < c.size(); ++i) width[i] = std::max(width[i], c[i].size());
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) out += "  ";
      // Sizes are unsigned, so the min keeps a cell wider than its column from wrapping round to a
      // huge pad. A speed of 0 in a column 5 wide gets four blanks in front.
      const std::string pad(width[i] - std::min(width[i], cells[i].size()), ' ');
      if (i + 1 == cells.size())
        out += cells[i];  // the last column is not padded
      else if (i == 5 || i == 8)
        out += pad + cells[i];  // numbers right-aligned
      else
        out += cells[i] + pad;
    }
    return out + "\n";
  };
  std::vector<std::string> rule;
  // Each dash cell is exactly as wide as its column, so line() adds no padding to it.
  for (size_t w : width) rule.push_back(std::string(w, '-'));
  std::string text = line(heading) + line(rule);
  for (const NicPort& p : ports) text += line(columns(p));
  return text;
}

void writeNicList(const ScratchRoot& root, const std::vector<NicPort>& ports) {
  // Replacing the file in one step matters because a daemon may run the command at any moment.
  replaceFile(root.path("/sim/localcli/network_nic_list.txt"), nicListText(ports));
}

NicPort nicPort(const std::string& name, const std::string& pci, const std::string& link,
                const std::string& speed, const std::string& mac) {
  NicPort p;
  p.name = name;
  p.pci = pci;
  p.link = link;
  p.speed = speed;
  p.mac = mac;
  return p;
}

std::vector<NicPort> demoNicPorts() {
  const std::string x710 = "Intel(R) Ethernet Controller X710 for 10GbE SFP+";
  const std::string bcm = "Broadcom BCM57414 NetXtreme-E 10Gb/25Gb RDMA Ethernet Controller";
  return {
      {"vmnic0", "0000:1a:00.0", "i40en", "Up", "Up", "10000", "Full", "3c:fd:fe:a5:71:40", "1500", x710},
      {"vmnic1", "0000:1a:00.1", "i40en", "Up", "Down", "0", "Half", "3c:fd:fe:a5:71:41", "1500", x710},
      {"vmnic2", "0000:c3:00.0", "bnxtnet", "Up", "Up", "25000", "Full", "b0:26:28:4e:1c:90", "9000", bcm},
      {"vmnic3", "0000:c3:00.1", "bnxtnet", "Up", "Up", "25000", "Full", "b0:26:28:4e:1c:91", "9000", bcm},
  };
}

std::string nicDetailsText(const std::string& name, const std::string& firmware,
                           const std::string& cable, const std::string& link) {
  // Only the exact text Up counts as a detected link. Other text is still printed as the link
  // status, with detection false.
  const bool up = link == "Up";
  return "   Advertised Auto Negotiation: false\n"
         "   Advertised Link Modes: Auto, 10000BaseT/Full\n"
         "   Auto Negotiation: false\n"
         "   Cable Type: " + cable + "\n"
         "   Current Message Level: 0\n"
         "   Driver Info:\n"
         "         Bus Info: 0000:03:00:0\n"
         "         Driver: ixgben\n"
         "         Firmware Version: " + firmware + "\n"
         "         Version: 1.8.7\n"
         "   Link Detected: " + (up ? "true" : "false") + "\n"
         "   Link Status: " + link + "\n"
         "   Name: " + name + "\n"
         "   PHYAddress: 0\n"
         "   Pause Autonegotiate: false\n"
         "   Pause RX: false\n"
         "   Pause TX: false\n"
         "   Supported Ports: TP\n"
         "   Supports Auto Negotiation: true\n"
         "   Supports Pause: true\n"
         "   Supports Wakeon: false\n"
         "   Transceiver: \n"
         "   Virtual Address: 00:50:56:5a:37:14\n"
         "   Wakeon: None\n";
}

void writeNicDetails(const ScratchRoot& root, const std::string& name, const std::string& firmware,
                     const std::string& cable, const std::string& link) {
  replaceFile(root.path("/sim/localcli/network_nic_get_" + name + ".txt"),
              nicDetailsText(name, firmware, cable, link));
}

void useShortNicTiming() {
  NICResourceManager::Timing t;
  t.waitSeconds = 1;
  t.runningRetryPauseMs = 20;
  // The setter is static, so the short waits apply to the class and not to one manager object.
  // Call this before the waits that should be short.
  NICResourceManager::setTiming(t);
}

void placeNicOnBoard(const ScratchRoot& root) {
  // Static because the factory keeps a bare pointer to it after this function returns.
  static OnBoardLocation location;
  kivPhysLocFactory::pllInterface = &location;
  // The same address text keys the location, the GeoID and the PCI list, so the three must change
  // together. It is also the address of vmnic2 in demoNicPorts.
  kivUtils::geoIDMap["0000:c3:00.0"] = "r001u01p0i00";
  root.write("/opt/orxkiv/tmp/kiv_hwlist.txt",
             "0000:c3:00.0\n   SubVendor ID: 0x1fa0\n   SubDevice ID: 0x2103\n\n");
}

}  // namespace kivtest
