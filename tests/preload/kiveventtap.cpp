// Loaded into the real daemon with LD_PRELOAD by the MegaRAID event tests and benchmark, after
// libkiv: records every event a producer hands to the event handler, filtered or not, as one line
// of <KIV_ROOT>/sim/raised.log ("id=N service=0|1 module=M location=L source=S heap=BYTES", heap the
// bytes the allocator has handed out at that moment), since the service flag and the module name
// are not on the wire; and runs the IPMI transport without its pause after each command, so a
// thousand events take seconds. A test double, never installed.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "IPMIUtils.h"
#include "kivEvent.h"
#include "kivEventHandler.h"
#include "kivPath.h"

namespace {

void recordRaised(const kivEvent& event) {
  char line[512];
  const int n = std::snprintf(line, sizeof line, "id=%d service=%d module=%s location=%s source=%s heap=%zu\n",
                              event.getEventID(), event.getisServiceEvent() ? 1 : 0,
                              event.getModuleName().c_str(), event.getPhyLoc().c_str(),
                              event.getSource().c_str(), mallinfo2().uordblks);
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
