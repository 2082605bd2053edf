#pragma once
// Signals of the daemon. SIGTERM, SIGINT and SIGPIPE ask for an orderly stop; SIGHUP is noted and
// ignored; SIGSEGV and SIGABRT, when the configuration asks for it, log a crash report before the
// process ends by the signal's default action. The stop and SIGHUP handlers only store lock-free
// atomics (a signal may arrive on a thread that holds the logger's or the allocator's lock); the
// waiting loop does the logging.
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <string>

namespace kivdaemon {

static_assert(ATOMIC_BOOL_LOCK_FREE == 2 && ATOMIC_INT_LOCK_FREE == 2,
              "signal handlers may only store lock-free atomics");

extern std::atomic<bool> stopRequested;
extern std::atomic<int> stopSignal;
extern std::atomic<int> stopSender;
extern std::atomic<bool> ignoredPending;
extern std::atomic<int> ignoredSignal;
extern std::atomic<int> ignoredSender;

// Registrations (empty mask, SA_SIGINFO, no SA_RESTART). Each returns 0, or the errno of sigaction.
int installFatalHandler(int signal);     // onFatalSignal, one-shot
int installStopHandler(int signal);      // onStopSignal
int installIgnoredHandler(int signal);   // onIgnoredSignal

// Writes the lines the handlers left for the waiting loop: the pending ignored signal (then clears
// it) and, when a stop was requested, the stop line. True when a stop was requested.
bool logPendingSignals();

// A pointer as the crash report writes it: "0" for null, else "0x" and lower-case hex digits.
std::string pointerText(const void* address);
// The crash report text: the first line, then one line per frame text, frame numbers in hex.
std::string crashReportText(long pid, int signal, const char* description, const void* faultAddress,
                            const void* instruction, char** frames, int frameCount);

}  // namespace kivdaemon

void onStopSignal(int signal, siginfo_t* info, void* context);
void onIgnoredSignal(int signal, siginfo_t* info, void* context);
void onFatalSignal(int signal, siginfo_t* info, void* context);
