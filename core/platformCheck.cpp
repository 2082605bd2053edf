#include "platformCheck.h"

#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "kivPath.h"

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
