// The daemon's signal handlers and crash report: what the stop and SIGHUP handlers record and the
// waiting loop logs, the SIGPIPE of the daemon's own write to a pipe whose reader has gone (not a
// stop) against a SIGPIPE sent from outside (a stop), and the crash report of a real fault in a
// child process.
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <regex>
#include <thread>

#include "Logger.h"
#include "kivDaemonSignals.h"
#include "kivFd.h"
#include "kivTestSupport.h"
#include "kivUtils.h"

namespace {

// The handlers keep their state in process-wide variables, and the logs live under one root for
// the whole process, so a test can see what earlier ones left. SetUp clears the variables; for the
// logs, a test notes the size beforehand or looks for text that is its own.
class DaemonSignals : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kivtest::processRoot();
    CPlusPlusLogging::Logger::loggerInit();
  }
  void SetUp() override {
    kivdaemon::stopRequested = false;
    kivdaemon::stopSignal = 0;
    kivdaemon::stopSender = 0;
    kivdaemon::ignoredPending = false;
  }
  static std::string debugLog() { return kivtest::debugLogOf(kivtest::processRoot()); }
  static std::string mainLog() { return kivtest::mainLogOf(kivtest::processRoot()); }
  // Builds what the kernel passes for a plain kill(): SI_USER and the sender's PID. The rest is
  // zeroed, so a handler reading another member would see 0 and not stack remains.
  static siginfo_t from(int pid, int code = SI_USER) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    info.si_code = code;
    info.si_pid = pid;
    return info;
  }
};

TEST_F(DaemonSignals, CrashReportText) {
  std::vector<std::string> texts;
  // Twelve frames take the numbering past 9 and show that it is hexadecimal: frame 10 is printed
  // as (a) and frame 11 as (b).
  for (int i = 0; i < 12; ++i) texts.push_back("kivExecutive(frame" + std::to_string(i) + "+0x1f) [0x4011]");
  std::vector<char*> frames;
  for (auto& t : texts) frames.push_back(&t[0]);
  const std::string report = kivdaemon::crashReportText(
      4242, 11, "Segmentation fault", nullptr, reinterpret_cast<const void*>(0x401a2bUL),
      frames.data(), static_cast<int>(frames.size()));
  std::string expected = "*** [PID 4242] Signal 11 Segmentation fault, address is 0 from 0x401a2b ***\n";
  const char* numbers[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "a", "b"};
  for (size_t i = 0; i < 12; ++i)
    expected += std::string("    [bt]: (") + numbers[i] + ") " + texts[i] + "\n";
  EXPECT_EQ(report, expected);

  // Without frame texts only the first line; a fault address in lower-case hex.
  EXPECT_EQ(kivdaemon::crashReportText(7, 6, "Aborted", reinterpret_cast<const void*>(0xABCDEFUL),
                                       nullptr, nullptr, 3),
            "*** [PID 7] Signal 6 Aborted, address is 0xabcdef from 0 ***\n");
  EXPECT_EQ(kivdaemon::pointerText(nullptr), "0");
  EXPECT_EQ(kivdaemon::pointerText(reinterpret_cast<const void*>(0x31UL)), "0x31");
}

TEST_F(DaemonSignals, StopSignalsAreRecordedAndLoggedByTheLoop) {
  struct Case {
    int signal;
    int sender;
    int code;
    bool stops;
  };
  // On Linux the SIGPIPE of a failed write carries SI_USER and the writer's own PID, so only
  // signal, code and sender together tell it from a request. The last four rows start from that
  // case and change one of the three at a time.
  const int self = static_cast<int>(getpid());
  const std::vector<Case> cases = {
      {SIGTERM, 1234, SI_USER, true},
      {SIGINT, 99, SI_USER, true},
      {SIGPIPE, 4321, SI_USER, true},     // sent from outside: a stop like SIGTERM
      {SIGPIPE, self, SI_USER, false},    // raised by the kernel for our own write
      {SIGPIPE, self, SI_QUEUE, true},    // queued on purpose is a request
      {SIGTERM, self, SI_USER, true},     // only SIGPIPE is a write failure
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.signal) + " from " + std::to_string(c.sender));
    // Cleared for each case: the third one leaves the flag true, and the fourth expects to find it
    // false.
    kivdaemon::stopRequested = false;
    siginfo_t info = from(c.sender, c.code);
    onStopSignal(c.signal, &info, nullptr);
    EXPECT_EQ(kivdaemon::stopRequested.load(), c.stops);
    EXPECT_EQ(kivdaemon::logPendingSignals(), c.stops);
    // stopSignal and stopSender are not reset in this loop and may still hold the previous case's
    // values, so they mean nothing without a stop.
    if (!c.stops) continue;
    EXPECT_EQ(kivdaemon::stopSignal.load(), c.signal);
    EXPECT_EQ(kivdaemon::stopSender.load(), c.sender);
    EXPECT_NE(debugLog().find("Sending order to various modules to terminate. (Signal: " +
                              std::to_string(c.signal) + "; Sender PID: " +
                              std::to_string(c.sender) + ")"),
              std::string::npos);
  }
}

TEST_F(DaemonSignals, IgnoredSignalLoggedOnceForTheLast) {
  siginfo_t first = from(111);
  siginfo_t second = from(222);
  onIgnoredSignal(SIGHUP, &first, nullptr);
  onIgnoredSignal(SIGHUP, &second, nullptr);
  // Measured after both handlers have run, so a line found past this point was written by
  // logPendingSignals and not by a handler.
  const size_t before = debugLog().size();
  // An ignored signal is no stop, hence false. The first call logs it and clears ignoredPending;
  // the second finds nothing to log.
  EXPECT_FALSE(kivdaemon::logPendingSignals());
  EXPECT_FALSE(kivdaemon::ignoredPending.load());
  EXPECT_FALSE(kivdaemon::logPendingSignals());
  const std::string written = debugLog().substr(before);
  EXPECT_EQ(written.find("Ignoring signal [1] received from PID [111]."), std::string::npos);
  const size_t line = written.find("Ignoring signal [1] received from PID [222].");
  ASSERT_NE(line, std::string::npos);
  EXPECT_EQ(written.find("Ignoring signal", line + 1), std::string::npos) << "one line only";
}

// Real signals, in a child with the daemon's handlers installed.
TEST_F(DaemonSignals, OwnBrokenPipeWriteDoesNotStopButAnOutsideSigpipeDoes) {
  // A failed gtest assertion in a forked child would not reach the parent, so each step returns
  // its own exit code and the status tells which one failed.
  kivtest::RunResult r = kivtest::runInChild([] {
    if (kivdaemon::installStopHandler(SIGPIPE) != 0) return 10;
    int fds[2];
    if (::pipe(fds) != 0) return 11;
    ::close(fds[0]);
    // On this thread and on a worker: the kernel aims the signal at the writing thread.
    ssize_t n = ::write(fds[1], "x", 1);
    // SIGPIPE's default action would have ended the child at the write. Coming back with EPIPE
    // means that the handler took the signal and returned.
    if (n != -1 || errno != EPIPE) return 12;
    int workerErrno = 0;
    std::thread worker([&] {
      if (::write(fds[1], "x", 1) == -1) workerErrno = errno;
    });
    worker.join();
    if (workerErrno != EPIPE) return 16;
    if (kivdaemon::stopRequested.load()) return 13;
    // The sender has to be another process: a kill() from this one would carry its own PID and
    // look like a failed write.
    pid_t sender = ::fork();
    if (sender == 0) {
      ::kill(::getppid(), SIGPIPE);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(sender, &status, 0);
    for (int i = 0; i < 100 && !kivdaemon::stopRequested.load(); ++i) ::usleep(10000);
    if (!kivdaemon::stopRequested.load()) return 14;
    if (kivdaemon::stopSender.load() != sender || kivdaemon::stopSignal.load() != SIGPIPE) return 15;
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.output;
}

TEST_F(DaemonSignals, CrashReportOfARealFault) {
  struct Case {
    int signal;
    const char* description;
  };
  for (const Case& c : {Case{SIGSEGV, "Segmentation fault"}, Case{SIGABRT, "Aborted"}}) {
    SCOPED_TRACE(c.description);
    const size_t before = mainLog().size();
    kivtest::RunResult r = kivtest::runInChild([&c] {
      struct rlimit none = {0, 0};
      ::setrlimit(RLIMIT_CORE, &none);
      if (kivdaemon::installFatalHandler(c.signal) != 0) return 10;
      if (c.signal == SIGSEGV) {
        // Volatile on both the pointer and its target keeps the compiler from relying on the null
        // or dropping the store, so the write really happens and faults at address 0.
        volatile int* volatile target = nullptr;
        *target = 1;
      }
      std::abort();
    });
    // A death by signal is given the shell's way: 139 for SIGSEGV, 134 for SIGABRT. The handler
    // must report and still let the process end like that.
    EXPECT_EQ(r.status, 128 + c.signal) << r.output;
    const std::string log = mainLog().substr(before);
    const size_t entry = log.find("Encountered unhandled exception.");
    ASSERT_NE(entry, std::string::npos) << log;
    // For an abort, siginfo_t keeps the sender's PID and user ID where a fault keeps its address,
    // so the first address may be 0 or some other number. The second, the code address, must not
    // be null.
    const std::regex first("\\*\\*\\* \\[PID [0-9]+\\] Signal " + std::to_string(c.signal) + " " +
                           c.description + ", address is (0|0x[0-9a-f]+) from 0x[0-9a-f]+ \\*\\*\\*\n");
    std::smatch m;
    const std::string rest = log.substr(entry);
    ASSERT_TRUE(std::regex_search(rest, m, first)) << rest;
    if (c.signal == SIGSEGV) {
      EXPECT_NE(m.str().find("address is 0 from"), std::string::npos);
    }
    // Frame lines follow, numbered from 0 in order.
    const std::string frames = rest.substr(static_cast<size_t>(m.position() + m.length()));
    EXPECT_EQ(frames.rfind("    [bt]: (0) ", 0), 0u) << frames;
    EXPECT_NE(frames.find("    [bt]: (1) "), std::string::npos);
  }
}

// The crash report takes no lock and allocates nothing: a fault while the logger's mutex is held
// (here by the faulting thread itself, or by another thread) still ends the process, with its report.
TEST_F(DaemonSignals, CrashReportWhileTheLoggersLockIsHeld) {
  for (bool sameThread : {true, false}) {
    SCOPED_TRACE(sameThread ? "held by the faulting thread" : "held by another thread");
    const size_t before = mainLog().size();
    kivtest::RunResult r = kivtest::runInChild(
        [sameThread] {
          struct rlimit none = {0, 0};
          ::setrlimit(RLIMIT_CORE, &none);
          if (kivdaemon::installFatalHandler(SIGSEGV) != 0) return 10;
          CPlusPlusLogging::Logger* logger = CPlusPlusLogging::Logger::getInstance();
          // Declared outside the branch because destroying a joinable std::thread calls
          // std::terminate, which would end the child with SIGABRT before the fault.
          std::thread holder;
          if (sameThread) {
            // A report that took the lock would never get it: here its own thread holds it, in the
            // other case a thread asleep in pause().
            logger->lock();
          } else {
            std::atomic<bool> held{false};
            holder = std::thread([&] {
              logger->lock();
              // Set after the lock is taken, so the fault comes only once it is held. The holder
              // does not touch this variable again, so it may go out of scope.
              held = true;
              ::pause();
            });
            while (!held) std::this_thread::yield();
          }
          volatile int* volatile target = nullptr;
          *target = 1;
          return 0;
        },
        10);
    EXPECT_EQ(r.status, 128 + SIGSEGV) << r.output;
    const std::string log = mainLog().substr(before);
    EXPECT_NE(log.find("KIV_EXEC: Encountered unhandled exception."), std::string::npos) << log;
    EXPECT_NE(log.find("Signal 11 Segmentation fault, address is 0 from 0x"), std::string::npos) << log;
    EXPECT_NE(log.find("    [bt]: (1) "), std::string::npos) << log;
  }
}

// The crash report's dates, made without the C library's time zone code, match the logger's.
TEST_F(DaemonSignals, CrashDatesMatchTheLoggersDates) {
  // Among these are the epoch, noon on 2024-02-29 (1709208000) and 2100-01-01, which does not fit
  // in 32 signed bits. The offsets push some across a boundary: 1767225599 + 3600 is 2026-01-01
  // 00:59:59, and 0 - 18000 is 1969-12-31 19:00:00.
  const long long times[] = {0,          951782400 /* 2000-02-29 */, 1709208000, 1767596589,
                             1767225599 /* 2025-12-31 23:59:59 */, 4102444800LL, 86399};
  for (long long t : times) {
    for (long offset : {0L, 3600L, -18000L, 19800L}) {
      const time_t local = static_cast<time_t>(t + offset);
      std::tm parts;
      ASSERT_NE(gmtime_r(&local, &parts), nullptr);
      char text[32];
      const size_t n = kivdaemon::crashDateText(t, offset, text, sizeof text);
      EXPECT_EQ(std::string(text, n), kivUtils::dateTimeText(parts)) << t << " " << offset;
    }
  }
}

// The crash report's destination follows the configuration; with "syslog" it goes to the syslog
// socket as syslog would send it, in one datagram per line. The configuration is read once per
// process: this runs in a fresh one.
TEST(DaemonSignalsChild, DISABLED_CrashReportToSyslog) {
  if (std::getenv("KIV_TEST_SYSLOG_CHILD") == nullptr) GTEST_SKIP();
  CPlusPlusLogging::Logger::loggerInit();
  struct rlimit none = {0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  ASSERT_EQ(kivdaemon::installFatalHandler(SIGABRT), 0);
  std::abort();
}

TEST(DaemonSignalsSyslog, CrashReportToTheSyslogSocket) {
  kivtest::ScratchRoot root;
  root.write("/opt/orxkiv/vital/kiv.conf",
             "{\"KIVLogLocation\": \"syslog\", \"DebugLogLocation\": \"syslog\", \"LoggingLevel\": "
             "\"info\"}");
  root.mkdir("/dev");
  const std::string socketPath = root.path("/dev/log");
  kivFd receiver(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(receiver.valid());
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  // Bound before the child starts, because a datagram sent with no socket at that path would be
  // lost. What arrives is queued until it is read below.
  ASSERT_EQ(::bind(receiver.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
  const kivtest::RunResult r =
      kivtest::runSelf("DaemonSignalsChild.DISABLED_CrashReportToSyslog", {"KIV_TEST_SYSLOG_CHILD=1"});
  EXPECT_NE(r.output.find("DaemonSignalsChild.DISABLED_CrashReportToSyslog"), std::string::npos)
      << r.output;
  std::vector<std::string> datagrams;
  char buffer[65536];
  // A datagram socket has no end of stream, so the loop ends after 500 ms without a new one. One
  // recv returns one datagram, which keeps the count meaningful.
  for (;;) {
    struct pollfd pfd = {receiver.get(), POLLIN, 0};
    if (::poll(&pfd, 1, 500) <= 0) break;
    const ssize_t n = ::recv(receiver.get(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    datagrams.emplace_back(buffer, static_cast<size_t>(n));
  }
  // One for the exception notice and one for the report, whose frame lines share its datagram.
  ASSERT_EQ(datagrams.size(), 2u) << r.output;
  // 11 is the syslog priority of facility user (1) times 8 plus severity error (3). A one-digit
  // day is padded with a space.
  const std::regex entry("<11>[A-Z][a-z]{2} [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] kiv: "
                         "\\[ERROR\\]   [0-9]+ KIV_EXEC: Encountered unhandled exception\\.\n");
  EXPECT_TRUE(std::regex_match(datagrams[0], entry)) << datagrams[0];
  EXPECT_EQ(datagrams[1].rfind("<11>", 0), 0u);
  EXPECT_NE(datagrams[1].find(" kiv: [ERROR]   "), std::string::npos) << datagrams[1];
  EXPECT_NE(datagrams[1].find(" KIV_EXEC: *** [PID "), std::string::npos) << datagrams[1];
  EXPECT_NE(datagrams[1].find("] Signal 6 Aborted, address is "), std::string::npos) << datagrams[1];
  EXPECT_NE(datagrams[1].find("\n    [bt]: (0) "), std::string::npos) << datagrams[1];
}

// The counterpart of the tests above: they install the fatal handler only in their children, so
// this child has none, and the same fault must end with the same status but no report.
TEST_F(DaemonSignals, WithoutTheHandlerAFaultLeavesNoReport) {
  const size_t before = mainLog().size();
  kivtest::RunResult r = kivtest::runInChild([] {
    struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    volatile int* volatile target = nullptr;
    *target = 1;
    return 0;
  });
  EXPECT_EQ(r.status, 128 + SIGSEGV);
  EXPECT_EQ(mainLog().substr(before).find("Encountered unhandled exception."), std::string::npos);
}

}  // namespace
