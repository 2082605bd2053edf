// Fibre Channel adapter discovery: the HBA API adapter and port attributes of one adapter, completed
// with what the HBA API does not give (its VMkernel name and PCI address from the ESXi name maps,
// the card's manufacturer, the maker's part number, the card's location and description).
#include <cstdio>
#include <cstring>
#include <string>

#include "FCResourceManager.h"
#include "PCIeManufacturerResolver.h"
#include "kivHbaLoader.h"
#include "kivLogFormat.h"
#include "kivPhysLocInterface.h"
#include "kivUtils.h"

namespace {

const char* const kTag = "FC_RM";
const char* const kNotAvailable = "NotAvailable";

// Ports read of one adapter. The count is the vendor's and every port is a vendor call: a claim of
// billions would hold the build (and the stop) for hours. No adapter has nearly so many.
constexpr HBA_UINT32 kMaxPortsPerAdapter = 64;

// The maker's part numbers of its Fibre Channel adapter models, tried in order: the first key that
// occurs in the adapter's model attribute gives its part number.
struct PartNumberRow {
  const char* modelKey;
  const char* partNumber;
};
const PartNumberRow kPartNumbers[] = {
    {"QLE2692", "KV-F2692Q2"}, {"QLE2742", "KV-F2742Q2"}, {"QLE2772", "KV-F2772Q2"},
    {"LPe3100", "KV-F3100E1"}, {"LPe3200", "KV-F3200E2"}, {"LPe3500", "KV-F3500E2"},
};

// A text attribute up to its first NUL, never past its array: a vendor need not end it.
template <size_t N>
std::string attributeText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

}  // namespace

bool FCResourceManager::loadLibrary() {
  if (HBA_LoadLibrary() == HBA_STATUS_OK) {
    KIV_LOG_DEBUG(kTag, "FC HBA vendor library loaded successfully");
    loadFailureLogged_ = false;
    return true;
  }
  // Said once while it lasts: a host without hba.conf would otherwise log it at every build.
  if (!loadFailureLogged_)
    KIV_LOG_WARNING(kTag, "Could not load FC HBA vendor library");
  else
    KIV_LOG_DEBUG(kTag, "Could not load FC HBA vendor library");
  loadFailureLogged_ = true;
  // The caller empties the adapter list, under the build lock: a build has emptied it already,
  // the port check takes the lock for it.
  return false;
}

void FCResourceManager::discoverInstances() {
  KIV_LOG_DEBUG(kTag, "Inside discoverInstances");
  const int count = static_cast<int>(HBA_GetNumberOfAdapters());
  NumAdapters = count;
  NumFcaEntries = count;
  KIV_LOG_DEBUG(kTag, "%d FC instances found!!", count);
}

int FCResourceManager::openAdapter(kivFCDeviceInfo& record) {
  KIV_LOG_DEBUG(kTag, "openAdapter() start...");
  int result = 1;
  char name[KIV_HBA_ADAPTER_NAME_SIZE] = {};
  if (HBA_GetAdapterName(record.adapterIndex, name) != HBA_STATUS_OK) {
    KIV_LOG_DEBUG(kTag, "HBA_GetAdapterName() Failed\n");
  } else {
    // The record keeps 127 characters of the name; the open takes the whole name, which the loader
    // matches exactly.
    record.setAdapterName(name);
    KIV_LOG_DEBUG(kTag, "Adapter name is %s", name);
    const HBA_HANDLE handle = HBA_OpenAdapter(name);
    if (handle != 0) {
      record.hbaHandle = handle;
      result = 0;
    } else {
      KIV_LOG_DEBUG(kTag, "HBA_OpenAdapter() %s Failed()\n", name);
    }
  }
  KIV_LOG_DEBUG(kTag, "Status of OpenAdapter is %d", result);
  return result;
}

void FCResourceManager::closeAdapter(uint32_t handle) {
  KIV_LOG_DEBUG(kTag, "closeAdapter() start...");
  HBA_CloseAdapter(handle);
}

int FCResourceManager::getFcHbaData(kivFCDeviceInfo& record) {
  // Once a stop is asked nothing more is read, here or between ports: the caller drops the adapter.
  if (stopRequested()) return 1;
  HBA_ADAPTERATTRIBUTES adapter;
  std::memset(&adapter, 0, sizeof(adapter));
  if (HBA_GetAdapterAttributes(record.hbaHandle, &adapter) != HBA_STATUS_OK) {
    KIV_LOG_DEBUG(kTag, "HBA_GetAdapterAttributes() Failed\n");
    KIV_LOG_DEBUG(kTag, "Status of getdata is %d", 1);
    return 1;
  }
  record.setkivFCModel(attributeText(adapter.ModelDescription));
  record.setkivFCSerialNumber(attributeText(adapter.SerialNumber));
  record.setkivFCFirmwareVersion(attributeText(adapter.FirmwareVersion));
  record.setkivFCRomVersion(attributeText(adapter.OptionROMVersion));
  const std::string wwnn = WWNtoString(adapter.NodeWWN.wwn);
  record.setkivFCWWNN(wwnn);

  HBA_UINT32 ports = adapter.NumberOfPorts;
  const std::string adapterName = record.adapterName;
  if (ports > kMaxPortsPerAdapter) {
    // Said once while the adapter keeps claiming so many, not at every build and port check.
    if (portLimitLogged_.insert(adapterName).second)
      KIV_LOG_WARNING(kTag, "Adapter %s reports %u ports; only the first %u are read.",
                      adapterName.c_str(), ports, kMaxPortsPerAdapter);
    ports = kMaxPortsPerAdapter;
  } else {
    portLimitLogged_.erase(adapterName);
  }
  // The last port whose attributes can be read gives the port name and the state.
  bool portRead = false;
  HBA_PORTSTATE portState = HBA_PORTSTATE_UNKNOWN;
  for (HBA_UINT32 p = 0; p < ports && !stopRequested(); ++p) {
    HBA_PORTATTRIBUTES port;
    std::memset(&port, 0, sizeof(port));
    if (HBA_GetAdapterPortAttributes(record.hbaHandle, p, &port) != HBA_STATUS_OK) continue;
    record.setkivFCWWPN(WWNtoString(port.PortWWN.wwn));
    portState = port.PortState;
    portRead = true;
  }

  kivUtils utils;
  const std::string osDeviceName = utils.getFcOsDevicename(wwnn);
  KIV_LOG_DEBUG(kTag, "Os Device Name is %s", osDeviceName.c_str());
  std::string partNumber;
  getFcaHostCntlrPartNumber(attributeText(adapter.Model), partNumber);
  record.setkivFCPartNumber(partNumber);
  const std::string pciAddress = utils.getFcPciStr(osDeviceName);
  KIV_LOG_DEBUG(kTag, "Bus info is %s", pciAddress.c_str());
  std::string subVendorId;
  std::string manufacturer;
  PCIeManufacturerResolver().fetchManufacturer(pciAddress, subVendorId, manufacturer);
  record.setkivFCManufacturer(manufacturer);
  const std::pair<std::string, std::string> oem = getOemValues(pciAddress);
  record.setkivFCDescription(oem.second);
  record.setkivOemPhyLoc(oem.first);
  KIV_LOG_DEBUG(kTag, "Description is %s", oem.second.c_str());
  KIV_LOG_DEBUG(kTag, "Phy Loc is %s", oem.first.c_str());

  const KIV_RESOURCE_STATE state = portRead ? getState(static_cast<int>(portState))
                                            : KIV_RESOURCE_STATE_UNKNOWN;
  record.setkivFCStatus(state, getHealth(state));
  KIV_LOG_DEBUG(kTag, "Status of getdata is %d", 0);
  return 0;
}

std::string FCResourceManager::WWNtoString(const HBA_UINT8* wwn) {
  char text[24];
  std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x", wwn[0], wwn[1],
                wwn[2], wwn[3], wwn[4], wwn[5], wwn[6], wwn[7]);
  return text;
}

void FCResourceManager::getFcaHostCntlrPartNumber(std::string model, std::string& partNumber) {
  for (const PartNumberRow& row : kPartNumbers) {
    if (model.find(row.modelKey) != std::string::npos) {
      partNumber = row.partNumber;
      return;
    }
  }
}

std::pair<std::string, std::string> FCResourceManager::getOemValues(std::string pciAddress) {
  if (pciAddress.empty() || pciAddress == kNotAvailable)
    return std::make_pair(std::string(KIV_PHYSLOC_NONE), std::string());
  std::string geoId = kivUtils().getGeoIDStr(pciAddress);
  if (geoId == kNotAvailable) geoId.clear();
  const std::string description = "PCI " + pciAddress + " " + geoId;
  const std::string location =
      kivPhysLocFactory::getPhysLocInterface()->getPhysLocForIOSlot(pciAddress);
  return std::make_pair(location, description);
}

KIV_RESOURCE_STATE FCResourceManager::getState(int portState) {
  switch (portState) {
    case HBA_PORTSTATE_ONLINE: return KIV_RESOURCE_STATE_ONLINE;
    case HBA_PORTSTATE_OFFLINE: return KIV_RESOURCE_STATE_OFFLINE;
    case HBA_PORTSTATE_BYPASSED: return KIV_RESOURCE_STATE_BYPASSED;
    case HBA_PORTSTATE_DIAGNOSTICS: return KIV_RESOURCE_STATE_DIAGNOSTIC_MODE;
    case HBA_PORTSTATE_LINKDOWN: return KIV_RESOURCE_STATE_LINKDOWN;
    case HBA_PORTSTATE_ERROR: return KIV_RESOURCE_STATE_ERROR;
    case HBA_PORTSTATE_LOOPBACK: return KIV_RESOURCE_STATE_LOOPBACK;
    default: return KIV_RESOURCE_STATE_UNKNOWN;
  }
}

KIV_RESOURCE_HEALTH FCResourceManager::getHealth(KIV_RESOURCE_STATE state) {
  switch (state) {
    case KIV_RESOURCE_STATE_ONLINE: return KIV_RESOURCE_HEALTH_OK;
    case KIV_RESOURCE_STATE_ERROR:
    case KIV_RESOURCE_STATE_LINKDOWN: return KIV_RESOURCE_HEALTH_CRITICAL;
    case KIV_RESOURCE_STATE_BYPASSED:
    case KIV_RESOURCE_STATE_DIAGNOSTIC_MODE:
    case KIV_RESOURCE_STATE_LOOPBACK:
    case KIV_RESOURCE_STATE_OFFLINE: return KIV_RESOURCE_HEALTH_WARNING;
    default: return KIV_RESOURCE_HEALTH_UNKNOWN;
  }
}
