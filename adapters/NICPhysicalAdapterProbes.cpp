// Linux probes of one network port: sysfs speed, socket requests for the hardware address and the
// driver information, lspci for the VPD product name and serial number, GeoID and physical location.
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <tuple>

#include "NICPhysicalAdapter.h"
#include "kivCommand.h"
#include "kivFd.h"
#include "kivLogFormat.h"
#include "kivModuleNames.h"
#include "kivPath.h"
#include "kivPhysLocInterface.h"
#include "kivSysfs.h"
#include "kivUtils.h"

namespace {

const char* const kTag = "NIC_CTRL";

// Where the port's sysfs attributes live (before the scratch root).
const std::string kNetClassDir = "/sys/class/net/";

// The query socket of the driver-information request: made on first use, kept for the process.
std::atomic<int> ethtoolSocket{-1};

int querySocket() {
  int fd = ethtoolSocket.load();
  if (fd >= 0) return fd;
  int fresh = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fresh < 0) return -1;
  // Two first callers at once: one socket is kept, the other closed.
  if (!ethtoolSocket.compare_exchange_strong(fd, fresh)) {
    ::close(fresh);
    return fd;
  }
  return fresh;
}

// The name as a log line may show it: printable characters only, at most 32 of them.
std::string printable(const char* text) {
  std::string shown;
  for (const char* p = text; p != nullptr && *p != '\0' && shown.size() < 32; ++p)
    shown += (*p >= 0x20 && *p < 0x7F) ? *p : '?';
  return shown;
}

void logRefusedName(const char* interfaceName) {
  KIV_LOG_DEBUG(kTag, "Refused the network interface name \"%s\": not a valid interface name",
                printable(interfaceName).c_str());
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The text from the second character after its first colon, without the line end.
std::string valueAfterColon(const std::string& text) {
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon + 2 > text.size()) return std::string();
  std::string value = text.substr(colon + 2);
  if (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

// One lspci query: the output lines holding `pattern`. False when lspci could not be started.
bool lspciLines(const std::string& pciAddress, const char* pattern, std::string& lines) {
  kivcmd::Options options;
  options.timeoutMs = 30000;
  kivcmd::Result result = kivcmd::runCommand({"lspci", "-D", "-vv", "-s", pciAddress}, options);
  if (!result.started) return false;
  // Judged by what it printed: lspci ends with status 0 also for an address it does not know.
  lines = kivUtils::linesContaining(result.output, pattern);
  return true;
}

}  // namespace

bool NICPhysicalAdapter::isValidInterfaceName(const char* interfaceName) {
  if (interfaceName == nullptr) return false;
  const size_t length = std::strlen(interfaceName);
  if (length == 0 || length > IFNAMSIZ - 1) return false;
  if (std::strstr(interfaceName, "..") != nullptr) return false;
  for (const char* p = interfaceName; *p != '\0'; ++p) {
    const char c = *p;
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-' || c == '.';
    if (!plain) return false;
  }
  return std::strcmp(interfaceName, ".") != 0;
}

bool NICPhysicalAdapter::isValidPciAddress(const std::string& pciAddress) {
  // dddd:bb:dd.f
  if (pciAddress.size() != 12) return false;
  for (size_t i = 0; i < pciAddress.size(); ++i) {
    const char c = pciAddress[i];
    if (i == 4 || i == 7) {
      if (c != ':') return false;
    } else if (i == 10) {
      if (c != '.') return false;
    } else if (i == 11) {
      if (c < '0' || c > '7') return false;
    } else if (!isHex(c)) {
      return false;
    }
  }
  return true;
}

int NICPhysicalAdapter::getSpeedMbps(const char* interfaceName) {
  if (!isValidInterfaceName(interfaceName)) {
    logRefusedName(interfaceName);
    return 0;
  }
  const std::string path = kivpath::rooted(kNetClassDir) + interfaceName + "/speed";
  uint32_t speed = get_sysfs_uint(path.c_str());
  // An unreadable attribute, the text -1 (link down) and an unknown speed all mean none.
  if (speed == 0xFFFFFFFFu || (speed & 0xFFFFu) == 0xFFFFu) return 0;
  return static_cast<int>(speed);
}

std::string NICPhysicalAdapter::getMACAddress(std::string interfaceName) {
  if (!isValidInterfaceName(interfaceName.c_str())) {
    logRefusedName(interfaceName.c_str());
    return std::string();
  }
  kivFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) {
    int err = errno;
    KIV_LOG_DEBUG(kTag, "Socket call to obtain MAC address of the ethernet device failed: %s",
                  std::strerror(err));
    return std::string();
  }
  struct ifreq request;
  std::memset(&request, 0, sizeof request);
  std::strncpy(request.ifr_name, interfaceName.c_str(), IFNAMSIZ - 1);
  request.ifr_addr.sa_family = AF_INET;
  if (::ioctl(sock.get(), SIOCGIFHWADDR, &request) != 0) {
    int err = errno;
    KIV_LOG_DEBUG(kTag, "ioctl call failed while obtaining MAC address of the ethernet device: %s",
                  std::strerror(err));
    return std::string();
  }
  sock.reset();
  const unsigned char* a = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
  char text[18];
  std::snprintf(text, sizeof text, "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", a[0], a[1], a[2], a[3], a[4],
                a[5]);
  return text;
}

std::tuple<std::string, std::string, std::string, std::string> NICPhysicalAdapter::get_ethtool_info(
    const char* interfaceName) {
  if (!isValidInterfaceName(interfaceName)) {
    logRefusedName(interfaceName);
    return {};
  }
  int sock = querySocket();
  if (sock < 0) {
    int err = errno;
    KIV_LOG_DEBUG(kTag, "Socket call to obtain ethtool information failed : %s", std::strerror(err));
    return {};
  }

  std::string firmware, bus;
  struct ifreq request;
  std::memset(&request, 0, sizeof request);
  std::strncpy(request.ifr_name, interfaceName, IFNAMSIZ - 1);
  struct ethtool_drvinfo info;
  std::memset(&info, 0, sizeof info);
  info.cmd = ETHTOOL_GDRVINFO;
  request.ifr_data = reinterpret_cast<char*>(&info);
  if (::ioctl(sock, SIOCETHTOOL, &request) == 0) {
    firmware.assign(info.fw_version, strnlen(info.fw_version, sizeof info.fw_version));
    bus.assign(info.bus_info, strnlen(info.bus_info, sizeof info.bus_info));
  } else {
    int err = errno;
    KIV_LOG_DEBUG(kTag, "ioctl call failed while obtaining firmware_version and bus_info : %s",
                  std::strerror(err));
  }

  // The interface name stands where the port's link status would.
  char status[IFNAMSIZ] = {0};
  std::strncpy(status, interfaceName, IFNAMSIZ - 1);
  std::string state, health;
  switch (get_adapter_status(status)) {
    case 1: state = "Running"; health = "OK"; break;
    case 2: state = "Failed"; health = "Critical"; break;
    case 3: state = "Down"; health = "Unknown"; break;
    default: state = "Other"; health = "Unknown"; break;
  }
  return {firmware, state, health, bus};
}

std::tuple<std::string, std::string> NICPhysicalAdapter::get_lspci_info(std::string pciAddress) {
  if (!isValidPciAddress(pciAddress)) {
    KIV_LOG_DEBUG(kTag, "Refused the PCI address \"%s\": not of the form 0000:00:00.0",
                  printable(pciAddress.c_str()).c_str());
    return {};
  }
  std::string product, serial, lines;
  if (!lspciLines(pciAddress, "Product Name", lines)) {
    KIV_LOG_DEBUG(kTag, "File pointer returns null value while obtaining Product Name");
    return {};
  }
  if (lines.empty())
    KIV_LOG_DEBUG(kTag, "Unable to obtain the Product Name");
  else
    product = valueAfterColon(lines);
  if (!lspciLines(pciAddress, "Serial number", lines)) {
    KIV_LOG_DEBUG(kTag, "File pointer returns null value while obtaining Serial Number");
    return {};
  }
  if (lines.empty())
    KIV_LOG_DEBUG(kTag, "Unable to obtain the Serial Number");
  else
    serial = valueAfterColon(lines);
  return {product, serial};
}

std::tuple<std::string, std::string> NICPhysicalAdapter::getOemValues(std::string pciAddress) {
  kivUtils utils;
  std::string geo = utils.getGeoIDStr(pciAddress);
  if (geo == "NotAvailable") geo.clear();
  std::string description = "PCI " + pciAddress + " " + geo;
  std::string location =
      kivPhysLocFactory::getPhysLocInterface()->getPhysLocForNetworkAdapter(pciAddress);
  return {description, location};
}
