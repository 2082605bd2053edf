// Loaded into the real daemon with LD_PRELOAD by the MegaRAID event tests and benchmark, after
// libkiv: records every event a producer hands to the event handler, filtered or not, as one line
// of <KIV_ROOT>/sim/raised.log ("id=N service=0|1 module=M location=L source=S heap=BYTES t=NS
// library=NS thread-library=NS": the bytes the allocator has handed out at that moment, the moment on
// the monotonic clock, and the time spent so far inside the storage library stand-in's entry point,
// by all threads and by the raising thread, 0 without it),
// since the service flag and the module name are not on the wire; and runs the IPMI transport without its pause after each command, so a
// thousand events take seconds. A test double, never installed.
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "IPMIUtils.h"
#include "kivEvent.h"
#include "kivEventHandler.h"
#include "kivPath.h"

namespace {

using BusyCounter = uint64_t (*)();

// One of the stand-in library's counters of the time spent inside its entry point, once the daemon
// has loaded it (locally, by its bare name).
BusyCounter libraryCounter(const char* name) {
  void* handle = ::dlopen("libstorelib.so", RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  auto f = reinterpret_cast<BusyCounter>(::dlsym(handle, name));
  ::dlclose(handle);  // the daemon's own load keeps it
  return f;
}

uint64_t libraryBusyNs() {
  static std::atomic<BusyCounter> counter{nullptr};
  BusyCounter f = counter.load();
  if (f == nullptr) counter.store(f = libraryCounter("kivsim_storelib_busy_ns"));
  return f != nullptr ? f() : 0;
}

uint64_t threadLibraryBusyNs() {
  static std::atomic<BusyCounter> counter{nullptr};
  BusyCounter f = counter.load();
  if (f == nullptr) counter.store(f = libraryCounter("kivsim_storelib_thread_busy_ns"));
  return f != nullptr ? f() : 0;
}

void recordRaised(const kivEvent& event) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  char line[512];
  const int n = std::snprintf(
      line, sizeof line,
      "id=%d service=%d module=%s location=%s source=%s heap=%zu t=%lld library=%llu "
      "thread-library=%llu\n",
      event.getEventID(), event.getisServiceEvent() ? 1 : 0, event.getModuleName().c_str(),
      event.getPhyLoc().c_str(), event.getSource().c_str(), mallinfo2().uordblks,
      static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec,
      static_cast<unsigned long long>(libraryBusyNs()),
      static_cast<unsigned long long>(threadLibraryBusyNs()));
  if (n <= 0) return;
  const std::string path = kivpath::rooted("/sim/raised.log");
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const size_t length = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
  ssize_t ignored = ::write(fd, line, length);  // one write: lines of several threads never mix
  (void)ignored;
  ::close(fd);
}

bool install() {
  kivEventHandler::setObserver(&recordRaised);
  ipmi::IPMIUtils::Timing timing = ipmi::IPMIUtils::timing();
  timing.commandPauseMs = 0;
  ipmi::IPMIUtils::setTiming(timing);
  return true;
}

[[maybe_unused]] const bool installed = install();

}  // namespace
