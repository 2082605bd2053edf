#pragma once
// Signals of the daemon. SIGTERM, SIGINT and SIGPIPE ask for an orderly stop; SIGHUP is noted and
// ignored; SIGSEGV and SIGABRT, when the configuration asks for it, log a crash report before the
// process ends by the signal's default action. No handler takes a lock or allocates (a signal may
// arrive on a thread that holds the logger's or the allocator's lock): the stop and SIGHUP handlers
// store lock-free atomics and the waiting loop does the logging; the crash report is written with
// write() into descriptors opened when the handler was installed.
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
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

// How long the commands running at a stop request (and those started after it) may still take
// before they are ended, so that a hung command cannot hold the stop.
constexpr int kStopCommandGraceMs = 5000;

// Registrations (empty mask, SA_SIGINFO, no SA_RESTART). Each returns 0, or the errno of sigaction.
// installFatalHandler also prepares what the crash report needs (its log descriptors, the signal's
// description, the stack walker), so it runs after the logger exists.
int installFatalHandler(int signal);     // onFatalSignal, one-shot
int installStopHandler(int signal);      // onStopSignal
int installIgnoredHandler(int signal);   // onIgnoredSignal

// Writes the lines the handlers left for the waiting loop: the pending ignored signal (then clears
// it) and, when a stop was requested, the stop line. True when a stop was requested. It also keeps
// the crash report's clock on local time (a daylight-saving change while the daemon runs).
bool logPendingSignals();

// A pointer as the crash report writes it: "0" for null, else "0x" and lower-case hex digits.
std::string pointerText(const void* address);
// The crash report text: the first line, then one line per frame text, frame numbers in hex.
std::string crashReportText(long pid, int signal, const char* description, const void* faultAddress,
                            const void* instruction, char** frames, int frameCount);

// A date as the log lines carry it ("Jan 5 07:03:09"), from seconds since the epoch and the offset
// of local time, without the C library's time zone code (which locks): for the crash report.
size_t crashDateText(long long epochSeconds, long utcOffsetSeconds, char* out, size_t size);

}  // namespace kivdaemon

void onStopSignal(int signal, siginfo_t* info, void* context);
void onIgnoredSignal(int signal, siginfo_t* info, void* context);
void onFatalSignal(int signal, siginfo_t* info, void* context);
