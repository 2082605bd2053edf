#include "platformCheck.h"

#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "kivPath.h"
#ifndef KIV_CLIENT_BUILD
#include "kivCPtr.h"
#include "kivSmbios.h"
#endif

pthread_mutex_t platformCheckLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

namespace {

// Scoped hold of platformCheckLock; a failed lock is a broken process and is thrown to the caller.
class PlatformCheckGuard {
 public:
  PlatformCheckGuard() {
    int rc = pthread_mutex_lock(&platformCheckLock);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "platformCheckLock");
  }
  ~PlatformCheckGuard() { pthread_mutex_unlock(&platformCheckLock); }
  PlatformCheckGuard(const PlatformCheckGuard&) = delete;
  PlatformCheckGuard& operator=(const PlatformCheckGuard&) = delete;
};

}  // namespace

std::string& platformCheck::payloadPath() {
  static std::string _payloadPath;
  return _payloadPath;
}

std::string& platformCheck::kivStartupFile() {
  static std::string _kivStartupFile;
  return _kivStartupFile;
}

std::string& platformCheck::cardManufacturer() {
  static std::string _cardManufacturer;
  return _cardManufacturer;
}

void platformCheck::setDirectoryPath() {
#ifndef KIV_CLIENT_BUILD
  // Runs before the logger exists (also while libkiv is being loaded): messages go to syslog.
  if (SmBiosInit() != 0) {
    int err = errno;
    openlog("kiv", 0, LOG_USER);
    syslog(LOG_INFO, "Error starting SMBIOS table, Error : %d , Reason : %s", err, std::strerror(err));
    closelog();
  } else {
    void* records = nullptr;
    int count = 0;
    if (getSmbiosRecordsByType(KIV_SMBIOS_TYPE_SYSTEM_INFO, &records, &count) != 0) {
      openlog("kiv", 0, LOG_USER);
      syslog(LOG_WARNING, "Unable to fetch smbios type %d record", 1);
      closelog();
    }
    const kivCPtr<DmiSystemInfo> systems(static_cast<DmiSystemInfo*>(records));
    if (systems && count > 0) cardManufacturer() = systems->manufacturer;
  }
  // The table stays loaded: the platform family and the GeoID map read it next and close it.
#endif
  // The paths are set whatever the SMBIOS reading gave.
  payloadPath() = kivpath::rooted(kivpath::kInstallDir);
  kivStartupFile() = kivpath::rooted(kivpath::kStartupFile);
}

std::string platformCheck::getDirectoryPath() {
  PlatformCheckGuard hold;
  if (payloadPath().empty()) setDirectoryPath();
  return payloadPath();
}

std::string platformCheck::getStartupFilePath() {
  PlatformCheckGuard hold;
  if (kivStartupFile().empty()) setDirectoryPath();
  return kivStartupFile();
}

std::string platformCheck::getCardManufacturer() {
  PlatformCheckGuard hold;
  if (cardManufacturer().empty()) setDirectoryPath();
  return cardManufacturer();
}
