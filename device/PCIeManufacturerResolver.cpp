#include "PCIeManufacturerResolver.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Logger.h"
#include "kivCommand.h"
#include "kivFile.h"
#include "kivLogFormat.h"
#include "kivOSInterface.h"
#include "kivPCIVendors.h"
#include "kivPhysLocInterface.h"
#include "kivUtils.h"
#include "platformCheck.h"

using CPlusPlusLogging::Logger;

namespace {

const char* const kTag = "MFR";

bool debugOn() {
  Logger* log = Logger::getInstance();
  return log->getDebugLoglevel() == 1 || log->getLoglevel() <= 1;
}

// The saved list, read in-process (the list is written once at start-up and only read here).
// false with errno when it exists but cannot be read; a missing list is an empty one.
bool readSavedList(std::string& text) {
  // Bounded as the command output it was saved from.
  const kivfile::ReadStatus status =
      kivfile::readFile(kivpcilist::savedListPath(), text, kivcmd::Options().maxOutput);
  if (status == kivfile::ReadStatus::OpenFailed) return errno == ENOENT;
  return status != kivfile::ReadStatus::ReadFailed;
}

std::string vendorName(const std::string& id) {
  auto it = kivPCIVendorsMap.find(id);
  return it == kivPCIVendorsMap.end() ? std::string() : it->second;
}

}  // namespace

void PCIeManufacturerResolver::fetchManufacturer(std::string pciAddress, std::string& subVendorId,
                                                 std::string& manufacturer) {
  const bool idGiven = !subVendorId.empty();
  int where = kivPhysLocFactory::getPhysLocInterface()->checkIfPCICardIsOnBoard(pciAddress);
  Logger* log = Logger::getInstance();
  if (where == 2) {
    fetchManufacturerFromSmbios(manufacturer);
    if (manufacturer.empty())
      log->debug("Unable to fetch manufacturer name for OnBoard cards", kTag, 64);
    return;
  }
  if (where == 3) {
    if (idGiven)
      manufacturer = vendorName(subVendorId);
    else
      fetchManufacturerFromOS(pciAddress, subVendorId, manufacturer);
    if (manufacturer.empty() && debugOn())
      log->debug("Unable to fetch manufacturer name for PCI Subsystem Vendor ID : 0x" +
                     subVendorId + " as there is no mapping vendor information.",
                 kTag, 92);
    return;
  }
  kivlog::write(kivlog::Level::Debug, kTag, 99,
                "Unable to fetch manufacturer name for PCI device : %s as it is neither OnBoard "
                "nor Add-in device",
                pciAddress.c_str());
}

void PCIeManufacturerResolver::fetchManufacturerFromSmbios(std::string& manufacturer) {
  manufacturer = platformCheck::getCardManufacturer();
}

void PCIeManufacturerResolver::fetchManufacturerFromOS(std::string pciAddress,
                                                       std::string& subVendorId,
                                                       std::string& manufacturer) {
  std::string id;
  getSubvendorID(pciAddress, id);
  if (!id.empty()) {
    if (id.size() == 6 && id[0] == '0' && (id[1] == 'x' || id[1] == 'X'))
      subVendorId = id.substr(2);
    else
      subVendorId = id;  // a prefixed ID of another length keeps its prefix (and is not found)
  }
  if (!subVendorId.empty()) manufacturer = vendorName(subVendorId);
}

void PCIeManufacturerResolver::getSubvendorID(std::string pciAddress, std::string& subVendorId) {
  std::string list;
  if (!readSavedList(list)) {
    int err = errno;
    kivlog::write(kivlog::Level::Info, kTag, 182,
                  "Error(%s) occurred in identifying SubVendor id for %s", std::strerror(err),
                  pciAddress.c_str());
    return;
  }
  kivUtils utils;
  // The last matching line wins, as the fields arrive in order.
  for (const auto& value : kivpcilist::blockFieldValues(list, pciAddress, "SubVendor ID"))
    utils.trimLeadingTrailingSpaces(value + "\n", subVendorId);
}
