// Discovery of one network port from a row of the ESXi adapter list: the port's details, its card's
// subsystem IDs, model, part number and manufacturer, its GeoID and physical location, its state and
// health. Nothing from the row reaches a shell: the details command is an argument list, the saved
// PCI list is read and filtered here, and a name or an address of another form is used for nothing.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "NICPhysicalAdapter.h"
#include "PCIeManufacturerResolver.h"
#include "kivCommand.h"
#include "kivFile.h"
#include "kivLogFormat.h"
#include "kivOSInterface.h"
#include "kivPhysLocInterface.h"
#include "kivUtils.h"

std::map<std::string, std::pair<std::string, std::string>> NICPhysicalAdapter::subVendorDevice;
std::mutex NICPhysicalAdapter::subVendorDeviceLock;

namespace {

const char* const kTag = "NIC_CTRL";

// How long the details command may take before it is ended (a hung localcli holds the build).
constexpr int kCommandTimeoutMs = 30000;

// The maker's own Ethernet adapters by subsystem IDs. The first model is the one OCP adapter whose
// early boards left the subsystem device ID at 0.
struct ModelRow {
  uint16_t subVendor;
  uint16_t subDevice;
  const char* model;
};
const ModelRow kModels[] = {
    {0x1fa0, 0x0000, "Orxon ONL210 10Gb 2-port SFP+ OCP Adapter"},
    {0x1fa0, 0x2101, "Orxon ONL210 10Gb 2-port SFP+ OCP Adapter"},
    {0x1fa0, 0x2102, "Orxon ONL410 1Gb 4-port RJ45 OCP Adapter"},
    {0x1fa0, 0x2103, "Orxon ONL225 25Gb 2-port SFP28 LOM"},
    {0x1fa1, 0x3101, "Orxon PNA210T 10Gb 2-port RJ45 PCIe Adapter"},
    {0x1fa1, 0x3102, "Orxon PNA225 25Gb 2-port SFP28 PCIe Adapter"},
    {0x1fa1, 0x3103, "Orxon PNX 100Gb 2-port QSFP28 PCIe Adapter"},
};

// Part numbers by the model code a model text contains, first match wins: a code that another
// contains (PNA210 in PNA210T) comes after it.
struct PartRow {
  const char* code;
  const char* partNumber;
};
const PartRow kParts[] = {
    {"ONL210", "ORX-7F210-001"},   {"ONL410", "ORX-7F410-001"},   {"ONL225", "ORX-7F225-001"},
    {"ONL425", "ORX-7F425-001"},   {"PNA210T", "ORX-8A210T-002"}, {"PNA210", "ORX-8A210-002"},
    {"PNA225", "ORX-8A225-002"},   {"PNA425", "ORX-8A425-002"},   {"PNA150", "ORX-8A150-002"},
    {"PNA250", "ORX-8A250-002"},   {"PNB410T", "ORX-8B410T-003"}, {"PNB210T", "ORX-8B210T-003"},
};
// The one model code whose part number also depends on speed and port count.
const char* const kCompoundCode = "PNX";
const char* const kPnx100TwoPort = "ORX-9X100-2P";
const char* const kPnx100OnePort = "ORX-9X100-1P";
const char* const kPnx200OnePort = "ORX-9X200-1P";

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// The rest of a line after its first colon; the whole line when it has none.
std::string afterColon(const std::string& line) {
  size_t colon = line.find(':');
  return colon == std::string::npos ? line : line.substr(colon + 1);
}

// A hexadecimal ID as strtoul reads it (leading white space, an optional 0x); false without a
// digit or beyond 16 bits.
bool readId(const std::string& text, uint16_t& id) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  unsigned long value = std::strtoul(begin, &end, 16);
  if (end == begin || errno == ERANGE || value > 0xFFFFul) return false;
  // strtoul takes a minus sign too; an ID has none.
  if (text.find('-') < static_cast<size_t>(end - begin)) return false;
  id = static_cast<uint16_t>(value);
  return true;
}

// Column 6 as a number of Mbps: a leading number (white space and a sign allowed before it) or 0.
int speedOf(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(begin, &end, 10);
  if (end == begin || errno == ERANGE || value > INT32_MAX) {
    KIV_LOG_DEBUG(kTag, "Error occurred in identifying the speed");
    return 0;
  }
  return value < 0 ? 0 : static_cast<int>(value);
}

// The name as a log line may show it: printable characters only, at most 32 of them.
std::string printable(const std::string& text) {
  std::string shown;
  for (char c : text) {
    if (shown.size() >= 32) break;
    shown += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return shown;
}

}  // namespace

int NICPhysicalAdapter::discoverPhyAdapterInventory(PhyAdapterInventory& record,
                                                     std::vector<std::string> row) {
  if (row.size() < 10) return -1;
  const std::string& name = row[0];
  const std::string& address = row[1];
  const bool nameUsable = isValidInterfaceName(name.c_str());
  const bool addressUsable = isValidPciAddress(address);
  if (!nameUsable)
    KIV_LOG_WARNING(kTag, "Refused the network interface name \"%s\": not a valid interface name",
                    printable(name).c_str());
  if (!addressUsable)
    KIV_LOG_DEBUG(kTag, "The PCI address \"%s\" of %s is not of the form 0000:00:00.0",
                  printable(address).c_str(), printable(name).c_str());

  std::string location = KIV_PHYSLOC_NONE;
  std::string geo = addressUsable ? kivUtils().getGeoIDStr(address) : std::string("NotAvailable");
  if (geo == "NotAvailable")
    geo.clear();
  else
    location = kivPhysLocFactory::getPhysLocInterface()->getPhysLocForNetworkAdapter(address);

  // One run of the details serves the firmware and the status below.
  std::string details;
  if (nameUsable && !readPortDetails(name, details))
    KIV_LOG_ERROR(kTag, "Error occurred in identifying fw version.");
  std::string firmware;
  firmwareFromDetails(details, firmware);

  std::string manufacturer;
  std::string model;
  if (addressUsable) {
    std::string subVendorId;
    PCIeManufacturerResolver().fetchManufacturer(address, subVendorId, manufacturer);

    std::pair<std::string, std::string> ids;
    bool cached = false;
    {
      std::lock_guard<std::mutex> lock(subVendorDeviceLock);
      auto it = subVendorDevice.find(address);
      if (it != subVendorDevice.end()) {
        ids = it->second;
        cached = true;
      }
    }
    if (!cached) {
      std::tie(ids.first, ids.second) = get_subvendor_subdevice(address);
      // IDs not found now (no saved list yet, a list that lacks the card) are looked up again at
      // the next build instead of leaving the card without a model for the rest of the run.
      if (!ids.first.empty() && !ids.second.empty()) {
        std::lock_guard<std::mutex> lock(subVendorDeviceLock);
        subVendorDevice.emplace(address, ids);
      }
    }
    getNICModel(ids.first, ids.second, model);
  }
  if (model.empty())
    KIV_LOG_DEBUG(kTag, "Unable to fetch the Model string for %s", printable(address).c_str());

  KIV_LOG_DEBUG(kTag, "Getting adapter status for %s", printable(name).c_str());
  const std::string link = row[4];
  std::string state = "Other";
  std::string health = "Unknown";
  switch (adapterStatusFromDetails(link.c_str(), details)) {
    case 1: state = "Running"; health = "OK"; break;
    case 2: state = "Failed"; health = "Critical"; break;
    case 3: state = "Down"; health = "Unknown"; break;
    default: break;
  }

  record.setIntfName(name);
  record.setDeviceName(name);
  record.setSpeed(speedOf(row[5]));
  record.setMACAddress(row[7]);
  record.setPCIDescription("PCI " + address + " " + geo);
  record.setFirmVersion(firmware);
  record.setState(state);
  record.setHealth(health);
  record.setPhyLocation(location);
  record.setNICModel(model);
  record.setPartNumber(getPartNumValue(model));
  record.setSerialNumber("");
  record.setManufacturer(manufacturer);
  record.setLinkStatus(link);
  return 0;
}

bool NICPhysicalAdapter::readPortDetails(const std::string& interfaceName, std::string& details) {
  details.clear();
  if (!isValidInterfaceName(interfaceName.c_str())) return false;
  kivcmd::Options options;
  options.timeoutMs = kCommandTimeoutMs;
  const kivcmd::Result result =
      kivcmd::runCommand({"localcli", "network", "nic", "get", "-n", interfaceName}, options);
  if (!result.started) return false;
  if (result.ok()) {
    details = result.output;
  } else {
    KIV_LOG_DEBUG(kTag, "localcli network nic get -n %s: %s", interfaceName.c_str(),
                  kivcmd::describe(result).c_str());
    details = kivUtils::keptLines(result.output, kivUtils::isFieldLine);
  }
  return true;
}

void NICPhysicalAdapter::getFWVersion(std::string interfaceName, std::string& firmware) {
  std::string details;
  if (!readPortDetails(interfaceName, details)) {
    KIV_LOG_ERROR(kTag, "Error occurred in identifying fw version.");
    return;
  }
  firmwareFromDetails(details, firmware);
}

void NICPhysicalAdapter::firmwareFromDetails(const std::string& details, std::string& firmware) {
  const std::string text = kivUtils::linesContaining(details, "Firmware Version");
  if (text.empty()) return;
  const size_t colon = text.find(':');
  if (colon == std::string::npos) {
    KIV_LOG_ERROR(kTag, "Error occurred in identifying fw version.");
    return;
  }
  std::string value = colon + 2 <= text.size() ? text.substr(colon + 2) : std::string();
  firmware = value.substr(0, value.find('\n'));
}

std::tuple<std::string, std::string> NICPhysicalAdapter::get_subvendor_subdevice(
    std::string pciAddress) {
  std::string list;
  const kivfile::ReadStatus status =
      kivfile::readFile(kivpcilist::savedListPath(), list, kivcmd::Options().maxOutput);
  if (!kivfile::readable(status)) {
    const int err = errno;
    // No saved list (not written yet, or already removed at stop) holds no IDs.
    if (status == kivfile::ReadStatus::OpenFailed && err == ENOENT) return {};
    KIV_LOG_INFO(kTag, "Error(%s) occurred in identifying SubVendor and SubDevice id for %s",
                 std::strerror(err), printable(pciAddress).c_str());
    return {};
  }
  std::string vendor, device;
  for (const std::string& line : kivpcilist::blockLines(list, pciAddress)) {
    if (!contains(line, "SubVendor") && !contains(line, "SubDevice")) continue;
    if (contains(line, "SubVendor ID"))
      vendor = afterColon(line) + "\n";
    else if (contains(line, "SubDevice ID"))
      device = afterColon(line) + "\n";
    else
      KIV_LOG_WARNING(kTag, "Unable to fetch SubVendor and SubDevice id for %s", pciAddress.c_str());
  }
  return {vendor, device};
}

void NICPhysicalAdapter::getNICModel(std::string subVendor, std::string subDevice,
                                     std::string& model) {
  uint16_t vendor = 0, device = 0;
  if (!readId(subVendor, vendor) || !readId(subDevice, device)) return;
  for (const ModelRow& row : kModels) {
    if (row.subVendor == vendor && row.subDevice == device) {
      model = row.model;
      return;
    }
  }
}

std::string NICPhysicalAdapter::getPartNumValue(std::string model) {
  if (!model.empty()) {
    for (const PartRow& row : kParts)
      if (contains(model, row.code)) return row.partNumber;
    if (contains(model, "100Gb") && contains(model, kCompoundCode)) {
      if (contains(model, "2-port") || contains(model, "2p")) return kPnx100TwoPort;
      if (contains(model, "1-port") || contains(model, "1p")) return kPnx100OnePort;
    } else if (contains(model, "200Gb") && contains(model, kCompoundCode)) {
      if (contains(model, "1-port") || contains(model, "1p")) return kPnx200OnePort;
    }
  }
  KIV_LOG_DEBUG(kTag, "Unable to obtain the PartNumber of Ethernet/Infiniband instance");
  return std::string();
}
