#include "kivDaemonSignals.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Logger.h"
#include "kivCommand.h"
#include "kivConfig.h"
#include "kivFd.h"
#include "kivLogFormat.h"
#include "kivPath.h"

namespace kivdaemon {

namespace {
constexpr const char* kTag = "KIV_EXEC";
constexpr int kMaxFrames = 50;
// Room for the report's first line and 50 frame texts.
constexpr size_t kReportSize = 16384;
// Where syslog() itself sends its lines.
constexpr const char* kSyslogSocket = "/dev/log";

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

// Text built in a caller's buffer, without allocating: what the crash report is made of. Text that
// does not fit is cut.
class SafeText {
 public:
  SafeText(char* buffer, size_t size) : buf_(buffer), size_(size) {
    if (size_ > 0) buf_[0] = '\0';
  }
  void add(const char* text) {
    for (; text != nullptr && *text != '\0'; ++text) put(*text);
  }
  void add(const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) put(text[i]);
  }
  void addDecimal(long long value, int width = 0) {
    char digits[24];
    int n = 0;
    unsigned long long magnitude =
        value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    do {
      digits[n++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0 && n < 24);
    if (value < 0) put('-');
    for (int pad = n; pad < width; ++pad) put('0');
    while (n > 0) put(digits[--n]);
  }
  void addHex(unsigned long long value) {
    static const char kDigits[] = "0123456789abcdef";
    char digits[20];
    int n = 0;
    do {
      digits[n++] = kDigits[value & 0xf];
      value >>= 4;
    } while (value != 0 && n < 20);
    while (n > 0) put(digits[--n]);
  }
  void addPointer(const void* address) {
    if (address == nullptr) {
      put('0');
      return;
    }
    add("0x");
    addHex(reinterpret_cast<uintptr_t>(address));
  }
  size_t length() const { return len_; }

 private:
  void put(char c) {
    if (len_ + 1 >= size_) return;
    buf_[len_++] = c;
    buf_[len_] = '\0';
  }
  char* buf_;
  size_t size_;
  size_t len_ = 0;
};

void appendCrashHead(SafeText& text, long pid, int signal, const char* description,
                     const void* faultAddress, const void* instruction) {
  text.add("*** [PID ");
  text.addDecimal(pid);
  text.add("] Signal ");
  text.addDecimal(signal);
  text.add(" ");
  text.add(description);
  text.add(", address is ");
  text.addPointer(faultAddress);
  text.add(" from ");
  text.addPointer(instruction);
  text.add(" ***\n");
}

// Frame numbers in hexadecimal, as the addresses after them.
void appendFrameLead(SafeText& text, int frame) {
  text.add("    [bt]: (");
  text.addHex(static_cast<unsigned>(frame));
  text.add(") ");
}

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Month, day and time of day of a local time in seconds since the epoch (proleptic Gregorian
// calendar, days counted from 1970-01-01).
void civilTime(long long local, int* month, int* day, int* hour, int* minute, int* second) {
  long long days = local / 86400;
  long long rest = local % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  *hour = static_cast<int>(rest / 3600);
  *minute = static_cast<int>(rest % 3600 / 60);
  *second = static_cast<int>(rest % 60);
  const long long z = days + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
}

void appendDate(SafeText& text, long long epochSeconds, long utcOffset, bool padDay) {
  int month, day, hour, minute, second;
  civilTime(epochSeconds + utcOffset, &month, &day, &hour, &minute, &second);
  text.add(kMonths[(month - 1) % 12]);
  text.add(" ");
  if (padDay && day < 10) text.add(" ");
  text.addDecimal(day);
  text.add(" ");
  text.addDecimal(hour, 2);
  text.add(":");
  text.addDecimal(minute, 2);
  text.add(":");
  text.addDecimal(second, 2);
}

// ---- What the crash report needs, prepared when its handler is installed ----

// One destination of the logger's lines: a log file opened for appending, or a datagram socket for
// the syslog socket.
struct CrashSink {
  kivFd fd;
  bool syslog = false;
  struct sockaddr_un address = {};
  socklen_t addressLength = 0;
};

CrashSink mainSink;
CrashSink debugSink;
// backtrace_symbols_fd writes each frame's text here; the handler reads it back into the report.
kivFd frameRead;
kivFd frameWrite;
CPlusPlusLogging::Logger* crashLogger = nullptr;
std::atomic<long> utcOffset{0};
char descriptions[NSIG][64];
bool prepared = false;

bool isSyslogLocation(const std::string& location) {
  if (location.size() != 6) return false;
  for (size_t i = 0; i < 6; ++i)
    if (std::tolower(static_cast<unsigned char>(location[i])) != "syslog"[i]) return false;
  return true;
}

void openSink(CrashSink& sink, const std::string& location) {
  if (isSyslogLocation(location)) {
    const std::string path = kivpath::rooted(kSyslogSocket);
    if (path.size() >= sizeof sink.address.sun_path) return;
    sink.syslog = true;
    sink.address.sun_family = AF_UNIX;
    std::memcpy(sink.address.sun_path, path.c_str(), path.size() + 1);
    sink.addressLength = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + path.size() + 1);
    sink.fd.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    return;
  }
  // The logger has created the file and its directories already.
  sink.fd.reset(::open(location.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
}

void refreshCrashClock() {
  const time_t now = ::time(nullptr);
  struct tm local;
  if (::localtime_r(&now, &local) != nullptr) utcOffset.store(local.tm_gmtoff);
}

void prepareCrashReport(int signal) {
  if (signal > 0 && signal < NSIG) {
    const char* text = strsignal(signal);
    std::snprintf(descriptions[signal], sizeof descriptions[signal], "%s", text != nullptr ? text : "");
  }
  if (prepared) return;
  prepared = true;
  // The first stack walk loads the unwinder, which allocates: done here, not in the handler.
  void* warm[2];
  backtrace(warm, 2);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    frameRead.reset(fds[0]);
    frameWrite.reset(fds[1]);
  }
  crashLogger = CPlusPlusLogging::Logger::getInstance();
  kivConfig* config = kivConfig::getInstance();
  openSink(mainSink, config->getKIVLogFileLocation());
  if (config->getDebugLogSettings()) openSink(debugSink, config->getKIVDebugLogFileLocation());
  refreshCrashClock();
}

void writeAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
}

// One log line as the logger writes it, in one write (or one datagram) so that it stays whole.
void emit(const CrashSink& sink, bool debug, int line, const char* message, size_t length) {
  if (!sink.fd.valid()) return;
  char buffer[kReportSize + 256];
  SafeText text(buffer, sizeof buffer);
  struct timespec now = {0, 0};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (sink.syslog) {
    text.add("<");
    text.addDecimal(LOG_USER | (debug ? LOG_DEBUG : LOG_ERR));
    text.add(">");
    appendDate(text, now.tv_sec, utcOffset.load(), true);
    text.add(" kiv: ");
  } else {
    appendDate(text, now.tv_sec, utcOffset.load(), false);
    text.add(" ");
  }
  text.add(debug ? "[DEBUG]" : "[ERROR]  ");
  text.add(" ");
  // "%03d" up to 99, plain above, at most four characters.
  char number[8];
  SafeText lineText(number, 5);
  lineText.addDecimal(line, line <= 99 ? 3 : 0);
  text.add(number);
  text.add(" ");
  text.add(kTag);
  text.add(": ");
  text.add(message, length);
  text.add("\n");
  if (sink.syslog) {
    ::sendto(sink.fd.get(), buffer, text.length(), MSG_NOSIGNAL,
             reinterpret_cast<const struct sockaddr*>(&sink.address), sink.addressLength);
  } else {
    writeAll(sink.fd.get(), buffer, text.length());
  }
}

void emit(const CrashSink& sink, bool debug, int line, const char* message) {
  emit(sink, debug, line, message, std::strlen(message));
}

// A frame's text as backtrace_symbols gives it (program file, function and offset, address) and its
// line feed; the bare address when the text cannot be had.
void appendFrameText(SafeText& text, void* address) {
  bool got = false;
  if (frameRead.valid() && frameWrite.valid()) {
    backtrace_symbols_fd(&address, 1, frameWrite.get());
    char piece[1024];
    ssize_t n;
    while ((n = ::read(frameRead.get(), piece, sizeof piece)) > 0) {
      text.add(piece, static_cast<size_t>(n));
      got = true;
    }
  }
  if (!got) {
    text.add("[");
    text.addPointer(address);
    text.add("]\n");
  }
}

}  // namespace

std::atomic<bool> stopRequested{false};
std::atomic<int> stopSignal{0};
std::atomic<int> stopSender{0};
std::atomic<bool> ignoredPending{false};
std::atomic<int> ignoredSignal{0};
std::atomic<int> ignoredSender{0};

int installFatalHandler(int signal) {
  prepareCrashReport(signal);
  return install(signal, onFatalSignal, static_cast<int>(SA_RESETHAND));
}
int installStopHandler(int signal) { return install(signal, onStopSignal, 0); }
int installIgnoredHandler(int signal) { return install(signal, onIgnoredSignal, 0); }

bool logPendingSignals() {
  if (prepared) refreshCrashClock();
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
  char buffer[32];
  SafeText text(buffer, sizeof buffer);
  text.addPointer(address);
  return std::string(buffer, text.length());
}

std::string crashReportText(long pid, int signal, const char* description, const void* faultAddress,
                            const void* instruction, char** frames, int frameCount) {
  std::vector<char> buffer(kReportSize * 4);
  SafeText text(buffer.data(), buffer.size());
  appendCrashHead(text, pid, signal, description != nullptr ? description : "", faultAddress,
                  instruction);
  for (int i = 0; frames != nullptr && i < frameCount; ++i) {
    appendFrameLead(text, i);
    text.add(frames[i] != nullptr ? frames[i] : "");
    text.add("\n");
  }
  return std::string(buffer.data(), text.length());
}

size_t crashDateText(long long epochSeconds, long utcOffsetSeconds, char* out, size_t size) {
  SafeText text(out, size);
  appendDate(text, epochSeconds, utcOffsetSeconds, false);
  return text.length();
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
  // A command that hangs (on any thread, the main one at start-up included) must not hold the stop.
  kivcmd::stopAll(kivdaemon::kStopCommandGraceMs);
}

void onIgnoredSignal(int signal, siginfo_t* info, void*) {
  kivdaemon::ignoredSignal.store(signal);
  kivdaemon::ignoredSender.store(info != nullptr ? static_cast<int>(info->si_pid) : 0);
  kivdaemon::ignoredPending.store(true);
}

void onFatalSignal(int signal, siginfo_t* info, void* context) {
  using namespace kivdaemon;
  // The faulting thread may hold the logger's mutex or the allocator's lock: only write() into the
  // descriptors prepared at installation, and no allocation. The handler was reset on entry, so a
  // fault in here ends the process at once.
  const bool errors = crashLogger != nullptr &&
                      crashLogger->getLoglevel() <= CPlusPlusLogging::LOG_LEVEL_ERROR;
  const bool debug = crashLogger != nullptr && crashLogger->getDebugLoglevel() == 1;
  if (errors) emit(mainSink, false, __LINE__, "Encountered unhandled exception.");
  const void* instruction = instructionOf(context);
  void* addresses[kMaxFrames];
  int count = backtrace(addresses, kMaxFrames);
  if (count <= 0) {
    if (debug) emit(debugSink, true, __LINE__, "No addresses returned by backtrace(). Using caller's address.");
    addresses[0] = const_cast<void*>(instruction);
    count = 1;
  }
  char report[kReportSize];
  SafeText text(report, sizeof report);
  const char* description =
      signal > 0 && signal < NSIG && descriptions[signal][0] != '\0' ? descriptions[signal] : "Unknown signal";
  appendCrashHead(text, static_cast<long>(getpid()), signal, description,
                  info != nullptr ? info->si_addr : nullptr, instruction);
  for (int i = 0; i < count; ++i) {
    appendFrameLead(text, i);
    appendFrameText(text, addresses[i]);
  }
  if (errors) emit(mainSink, false, __LINE__, report, text.length());
  // No command's child outlives the daemon.
  kivcmd::abortAll();

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
}
