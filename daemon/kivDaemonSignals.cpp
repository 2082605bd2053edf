#include "kivDaemonSignals.h"

#include <execinfo.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Logger.h"
#include "kivLogFormat.h"

namespace kivdaemon {

namespace {
constexpr const char* kTag = "KIV_EXEC";
constexpr int kMaxFrames = 50;

int install(int signal, void (*handler)(int, siginfo_t*, void*), int extraFlags) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  sigemptyset(&action.sa_mask);
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO | extraFlags;
  return sigaction(signal, &action, nullptr) == 0 ? 0 : errno;
}

// The interrupted instruction, from the signal's machine context.
const void* instructionOf(void* context) {
  if (context == nullptr) return nullptr;
  const ucontext_t* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
  return reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<const void*>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return nullptr;
#endif
}
}  // namespace

std::atomic<bool> stopRequested{false};
std::atomic<int> stopSignal{0};
std::atomic<int> stopSender{0};
std::atomic<bool> ignoredPending{false};
std::atomic<int> ignoredSignal{0};
std::atomic<int> ignoredSender{0};

int installFatalHandler(int signal) { return install(signal, onFatalSignal, SA_RESETHAND); }
int installStopHandler(int signal) { return install(signal, onStopSignal, 0); }
int installIgnoredHandler(int signal) { return install(signal, onIgnoredSignal, 0); }

bool logPendingSignals() {
  if (ignoredPending.exchange(false)) {
    KIV_LOG_DEBUG(kTag, "Ignoring signal [%d] received from PID [%d].", ignoredSignal.load(),
                  ignoredSender.load());
  }
  if (!stopRequested.load()) return false;
  KIV_LOG_DEBUG(kTag, "Sending order to various modules to terminate. (Signal: %d; Sender PID: %d)",
                stopSignal.load(), stopSender.load());
  return true;
}

std::string pointerText(const void* address) {
  if (address == nullptr) return "0";
  char text[32];
  std::snprintf(text, sizeof text, "0x%lx",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(address)));
  return text;
}

std::string crashReportText(long pid, int signal, const char* description, const void* faultAddress,
                            const void* instruction, char** frames, int frameCount) {
  std::string report = "*** [PID " + std::to_string(pid) + "] Signal " + std::to_string(signal) +
                       " " + (description != nullptr ? description : "") + ", address is " +
                       pointerText(faultAddress) + " from " + pointerText(instruction) + " ***\n";
  for (int i = 0; frames != nullptr && i < frameCount; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "%x", static_cast<unsigned>(i));
    report += std::string("    [bt]: (") + number + ") " + (frames[i] != nullptr ? frames[i] : "") +
              "\n";
  }
  return report;
}

}  // namespace kivdaemon

void onStopSignal(int signal, siginfo_t* info, void*) {
  const int sender = info != nullptr ? static_cast<int>(info->si_pid) : 0;
  // A SIGPIPE that the kernel raised for one of our own writes (a client's reply pipe whose reader
  // has gone) names this process as its sender: that is a failed write, not a request to stop.
  if (signal == SIGPIPE && info != nullptr && info->si_code == SI_USER && sender == getpid()) return;
  kivdaemon::stopSignal.store(signal);
  kivdaemon::stopSender.store(sender);
  kivdaemon::stopRequested.store(true);
}

void onIgnoredSignal(int signal, siginfo_t* info, void*) {
  kivdaemon::ignoredSignal.store(signal);
  kivdaemon::ignoredSender.store(info != nullptr ? static_cast<int>(info->si_pid) : 0);
  kivdaemon::ignoredPending.store(true);
}

void onFatalSignal(int signal, siginfo_t* info, void* context) {
  // A last effort on the faulting thread: it uses the logger and the allocator, and the handler was
  // reset on entry, so a fault in here ends the process at once.
  CPlusPlusLogging::Logger* logger = CPlusPlusLogging::Logger::getInstance();
  logger->error("Encountered unhandled exception.", "KIV_EXEC", __LINE__);
  const void* instruction = kivdaemon::instructionOf(context);
  void* addresses[kivdaemon::kMaxFrames];
  int count = backtrace(addresses, kivdaemon::kMaxFrames);
  if (count <= 0) {
    KIV_LOG_DEBUG("KIV_EXEC", "No addresses returned by backtrace(). Using caller's address.");
    addresses[0] = const_cast<void*>(instruction);
    count = 1;
  }
  char** frames = backtrace_symbols(addresses, count);
  const std::string report = kivdaemon::crashReportText(
      static_cast<long>(getpid()), signal, strsignal(signal),
      info != nullptr ? info->si_addr : nullptr, instruction, frames, frames != nullptr ? count : 0);
  std::free(frames);
  logger->error(report, "KIV_EXEC", __LINE__);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
}
