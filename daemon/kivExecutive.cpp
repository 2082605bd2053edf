// kivExecutive, the daemon: starts the services of libkiv in a fixed order, reports its start and
// stop to the ZVK as events, waits for a stop signal and stops everything in a fixed order. It takes
// no arguments and runs in the foreground.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "Logger.h"
#include "kivConfig.h"
#include "kivDaemonSignals.h"
#include "kivEvent.h"
#include "kivEventHandler.h"
#include "kivIPMIDBService.h"
#include "kivJobManager.h"
#include "kivJsonAggregator.h"
#include "kivLogFormat.h"
#include "kivOSInterface.h"
#include "kivUtils.h"
#include "platformCheck.h"

namespace {

constexpr const char* kTag = "KIV_EXEC";
const std::string daemonVersion = "Version-3.1.3.0";

void raiseDaemonEvent(int id) {
  kivEvent event(id, "NotApplicable", "KIVExec", false, kivUtils().getTime(), "Not available", "KIV");
  kivEventHandler().generateEvent(event);
}

void installOrWarn(int (*install)(int), int signal, const char* name) {
  int error = install(signal);
  if (error != 0)
    KIV_LOG_WARNING(kTag, "Error setting signal handler for %s: %d - %s", name, error,
                    std::strerror(error));
}

// Descriptors the daemon was started with, beyond the standard three, are nobody's here: they are
// marked close-on-exec so that a child a vendor library starts does not inherit them (the daemon's
// own command runner closes them in its children anyway). Runs before any thread exists.
void closeInheritedOnExec() {
  std::vector<int> inherited;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (struct dirent* entry = ::readdir(dir)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
      inherited.push_back(static_cast<int>(fd));
    }
    ::closedir(dir);
  } else {
    // No descriptor list: try every number the process may have open.
    long limit = ::sysconf(_SC_OPEN_MAX);
    if (limit < 0 || limit > 65536) limit = 65536;
    for (int fd = 3; fd < limit; ++fd) inherited.push_back(fd);
  }
  for (int fd : inherited) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

void sleepOneSecond() {
  struct timespec left = {1, 0};
  // A signal cuts the pause short; the loop then checks at once, which is what a stop wants.
  nanosleep(&left, &left);
}

}  // namespace

int main() {
  closeInheritedOnExec();
  platformCheck::setDirectoryPath();
  CPlusPlusLogging::Logger::loggerInit();
  CPlusPlusLogging::Logger* logger = CPlusPlusLogging::Logger::getInstance();
  kivConfig* config = kivConfig::getInstance();
  const std::string configFilePath = platformCheck::getDirectoryPath() + "/vital/kiv.conf";

  if (config->isUnhandledExceptionStackCaptureEnabled()) {
    installOrWarn(kivdaemon::installFatalHandler, SIGSEGV, "SIGSEGV");
    installOrWarn(kivdaemon::installFatalHandler, SIGABRT, "SIGABRT");
  }

  // The stop handlers come before the first command runs (the start event may already load the IPMI
  // modules, the PCI list is a localcli): a SIGTERM during a hung command then ends that command and
  // stops the daemon in order, with its stop event and stop record, instead of killing it outright.
  kivdaemon::stopRequested.store(false);
  installOrWarn(kivdaemon::installStopHandler, SIGTERM, "SIGTERM");
  installOrWarn(kivdaemon::installStopHandler, SIGINT, "SIGINT");
  installOrWarn(kivdaemon::installStopHandler, SIGPIPE, "SIGPIPE");
  installOrWarn(kivdaemon::installIgnoredHandler, SIGHUP, "SIGHUP");

  char banner[4096];
  std::snprintf(banner, sizeof banner, "[%ld] *** Started Kivoran (KIV) - %s ***",
                static_cast<long>(getpid()), daemonVersion.c_str());
  logger->always(banner, kTag, __LINE__);
  raiseDaemonEvent(434);
  if (kivConfig::isDefaultSettingsApplied())
    KIV_LOG_WARNING(kTag,
                    "An error occurred in reading the configuration file %s. Resorting to default "
                    "settings.",
                    configFilePath.c_str());

  kivUtils utils;
  utils.initializeSMBIOS();
  utils.getPlatformFamily();  // cached now, while the SMBIOS table is open
  if (kivSystemInterfaceFactory::getSystemInterface()->populateHardwarePCIDetails() == -1)
    KIV_LOG_ERROR(kTag, "Error occured in populating the hardware pci list, Error = %d", errno);
  utils.initGeoIDMap();
  utils.updateAndFetchIPAddresses();

  KIV_LOG_INFO(kTag, "initializing resourcemanager");
  kivJobManager::getInstance()->startResourceManagers();
  kivJsonAggregator::getInstance()->sendInventory(false);
  kivIPMIDBService::getInstance()->startkivIPMIDBService();
  kivJobManager::getInstance()->startKIVServer();

  KIV_LOG_DEBUG(kTag, "KIV ready. Waiting for a SIGTERM or SIGINT");
  while (!kivdaemon::logPendingSignals()) sleepOneSecond();
  KIV_LOG_DEBUG(kTag, "Received signal to stop KIV");

  KIV_LOG_DEBUG(kTag, "Sending order to various modules to terminate.");
  kivIPMIDBService::getInstance()->stopkivIPMIDBService();
  kivJsonAggregator::getInstance()->stopkivJsonAggregator();
  kivJobManager::getInstance()->stopResourceManagers();
  kivJobManager::getInstance()->stopKIVServer();

  KIV_LOG_INFO(kTag, "KIVExecutive received shutdown notification. Stopping...");
  raiseDaemonEvent(435);
  if (kivJobManager::getInstance()->threadsLeftBehind()) {
    // A manager's thread is still inside a vendor library's call: the normal exit would destroy
    // the objects it uses under it. The log lines are written through at each line already.
    std::fflush(nullptr);
    _exit(0);
  }
  return 0;
}
