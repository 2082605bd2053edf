/*
 * Gives the adapter records their starting texts, so a field that discovery leaves unset reads as
 * "Not Available".
 */
#include "kivFCDeviceInfo.h"

#include <cstring>

namespace {
const char* const kNotAvailable = "Not Available";
}  // namespace

kivFCDevicePhyLoc::kivFCDevicePhyLoc() : physicalLocation_(kNotAvailable) {}

kivFCDeviceInfo::kivFCDeviceInfo()
    : slot_(kNotAvailable),
      model_(kNotAvailable),
      serialNumber_(kNotAvailable),
      partNumber_(kNotAvailable),
      firmwareVersion_(kNotAvailable),
      romVersion_(kNotAvailable),
      wwpn_(kNotAvailable),
      wwnn_(kNotAvailable),
      manufacturer_(kNotAvailable) {}

void kivFCDeviceInfo::setAdapterName(const char* name) {
  // A name of 200 characters keeps its first 127 and ends in one zero byte; a null name clears all
  // 128 bytes.
  size_t n = name == nullptr ? 0 : strnlen(name, kAdapterNameSize - 1);
  if (n > 0) std::memcpy(adapterName, name, n);
  std::memset(adapterName + n, 0, kAdapterNameSize - n);
}
