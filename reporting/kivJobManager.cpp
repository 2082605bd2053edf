#include "kivJobManager.h"

#include <fcntl.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "kivConfig.h"
#include "kivFd.h"
#include "kivFile.h"
#include "kivLogFormat.h"
#include "kivServiceTiming.h"
#include "kivModuleNames.h"
#include "kivOSInterface.h"
#include "kivResourceManager.h"
#include "kivUtils.h"
#include "platformCheck.h"

namespace {

constexpr const char* kTag = "JOB_MGR";

kivJobManager::ThreadCreator threadCreator = nullptr;  // pthread_create

constexpr long kStopDeadlineMs = 6000;
std::atomic<long> stopDeadlineMs{kStopDeadlineMs};

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Replaces the record with content: temporary copy written and flushed, then one rename. The old
// record stays in place until the rename, and the rename is atomic, so no moment exists at which
// there is no record (deleting the record before the rename would open such a moment).
bool replaceRecord(const std::string& content) {
  const std::string record = kivJobManager::recordPath();
  const std::string temporary = kivJobManager::temporaryRecordPath();
  kivFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (out.get() < 0) return false;
  bool ok = kivfile::writeAll(out.get(), content) && ::fsync(out.get()) == 0;
  int fd = out.release();
  if (::close(fd) != 0) ok = false;
  if (!ok || ::rename(temporary.c_str(), record.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  // Make the rename itself durable; a failure here leaves a correct record in the cache.
  kivFd dir(::open(directoryOf(record).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return true;
}

std::string line(const char* key, int64_t value) {
  return std::string(key) + " " + std::to_string(value) + "\n";
}

// The thread body of a resource type: the manager's init and refresh loop when the type is
// enabled; a disabled type's thread ends at once.
void runResourceManager(int type, const char* name) {
  if (!kivConfig::getInstance()->isResourceEnabled(type)) {
    KIV_LOG_DEBUG(kTag, "Resource manager %s [%d] is disabled.", name, type);
    return;
  }
  KIV_LOG_DEBUG(kTag, "Creating thread for %s", name);
  kivResourceManager* manager = kivFactory().createInstance(type);
  if (manager != nullptr) manager->init();
}

}  // namespace

kivJobManager::kivJobManager() {
  for (int type = 0; type < kManagerTypes; ++type)
    threads[type] = std::make_unique<kivServiceThread>(
        kTag, std::string("Resource manager ") + kivModuleName(type));
}

kivJobManager* kivJobManager::getInstance() {
  static kivJobManager instance;
  return &instance;
}

void kivJobManager::setThreadCreator(ThreadCreator creator) { threadCreator = creator; }

void kivJobManager::setStopDeadlineMs(long ms) { stopDeadlineMs.store(ms > 0 ? ms : kStopDeadlineMs); }

std::string kivJobManager::recordPath() {
  return platformCheck::getStartupFilePath() + "KIVStartStop.txt";
}

std::string kivJobManager::temporaryRecordPath() {
  return platformCheck::getStartupFilePath() + "KIVStartStoptmp.txt";
}

bool kivJobManager::rewriteRecord(const std::string& key, int64_t value) {
  std::ifstream in(recordPath());
  if (!in.is_open()) {
    KIV_LOG_ERROR(kTag, "Unable to read the kiv startup file to update %s", key.c_str());
    return false;
  }
  std::string content;
  std::string text;
  while (std::getline(in, text)) {
    if (text.find(key) != std::string::npos)
      content += key + " " + std::to_string(value) + "\n";
    else
      content += text + "\n";
  }
  in.close();
  if (!replaceRecord(content)) {
    KIV_LOG_ERROR(kTag, "Unable to write the kiv startup file copy (errno: %d); record kept", errno);
    return false;
  }
  return true;
}

void kivJobManager::recordStart() {
  startTime = time(nullptr);
  struct sysinfo info;
  std::memset(&info, 0, sizeof info);
  int result = sysinfo(&info);
  time_t bootTime;
  if (result != 0) {
    int error = errno;
    KIV_LOG_WARNING(kTag, "Unable to fetch system Up Time - %d, %d : %s", result, error,
                    std::strerror(error));
    bootTime = startTime - 1;
  } else {
    bootTime = startTime - static_cast<time_t>(info.uptime);
  }
  kivUtils().setSystemCurrentBootTime(static_cast<int64_t>(bootTime));

  std::ifstream probe(recordPath());
  bool exists = probe.is_open();
  probe.close();
  if (!exists) {
    std::string content = line("current_start", startTime) + line("last_start", 0) +
                          line("last_stop", 0);
    if (replaceRecord(content))
      KIV_LOG_INFO(kTag, "Successful in creating a file");
    else
      KIV_LOG_ERROR(kTag, "Error opening the kiv startup file");
    return;
  }
  rewriteRecord("current_start", startTime);
}

void kivJobManager::writeStopRecord() {
  std::string content = line("last_start", startTime) + line("last_stop", time(nullptr)) +
                        line("current_start", 0);
  if (!replaceRecord(content)) KIV_LOG_ERROR(kTag, "Error opening the kiv startup file");
}

void kivJobManager::kivStartFileOperations(int mode) {
  if (mode == 0)
    recordStart();
  else
    writeStopRecord();
}

bool kivJobManager::startResourceManagers() {
  kivtiming::clearManagersStop();
  kivStartFileOperations(0);
  for (int type = 0; type < kManagerTypes; ++type) {
    kivServiceThread::Creator creator;
    if (threadCreator != nullptr) {
      creator = [type](pthread_t* thread, void* (*routine)(void*), void* arg) {
        return threadCreator(type, thread, nullptr, routine, arg);
      };
    }
    const char* name = kivModuleName(type);
    if (threads[type]->start([type, name] { runResourceManager(type, name); }, creator) != 0) {
      KIV_LOG_ERROR(kTag, "Error:unable to create thread");
      return false;
    }
    simulateUnhandledExceptions();
  }
  return true;
}

void kivJobManager::stopResourceManagers() {
  KIV_LOG_INFO(kTag, "stopping all the RM");
  kivtiming::announceManagersStop();
  kivConfig* config = kivConfig::getInstance();
  // The requests only ask: no manager waits for its own thread here, so one that hangs cannot hold
  // up the others' requests, and the one deadline below bounds the whole stop.
  for (int type : kivFactory::kManagerOrder) {
    if (!config->isResourceEnabled(type)) continue;
    kivResourceManager* manager = kivFactory().createInstance(type);
    if (manager != nullptr) manager->stopResourceManagerJob();
  }
  const long budgetMs = stopDeadlineMs.load();
  const timespec deadline = kivtiming::monotonicDeadline(budgetMs);
  // Only threads that were created are joined: joining a handle that never held a thread would
  // hang or crash the stop.
  leftBehind_ = false;
  for (int type : kivFactory::kManagerOrder) {
    kivServiceThread& thread = *threads[type];
    if (thread.joinUntil(deadline) != kivServiceThread::Join::StillRunning) continue;
    leftBehind_ = true;
    const char* call = thread.vendorCall();
    KIV_LOG_ERROR(kTag, "%s did not stop within %ld ms%s%s%s; left behind.", thread.name().c_str(),
                  budgetMs, call != nullptr ? " (inside the vendor call " : "",
                  call != nullptr ? call : "", call != nullptr ? ")" : "");
  }
  // A manager that asked for the saved PCI list's removal at its stop gets it only now: the
  // managers stopped after it may have been reading the list until their threads ended.
  kivpcilist::removeSavedListIfRequested();
  KIV_LOG_INFO(kTag, "KIV Exiting Gracefully!");
  writeStopRecord();
}

void kivJobManager::simulateUnhandledExceptions() {
  long value = static_cast<long>(kivConfig::getInstance()->getUnhandledExceptionToSimulate());
  if (value == 11) {
    KIV_LOG_WARNING(kTag, "Simulating unhandled exception SIGSEGV. (%ld)", value);
    // Volatile on both levels: the compiler may neither see the null (and emit a trap, SIGILL) nor
    // drop the store as dead; it must be a real memory fault.
    volatile int* volatile target = nullptr;
    *target = 11;
  } else if (value == 6) {
    KIV_LOG_WARNING(kTag, "Simulating unhandled exception SIGABRT. (%ld)", value);
    throw std::invalid_argument("Simulated unhandled exception");
  }
}
