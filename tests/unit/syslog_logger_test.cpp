// Logger: file lines byte for byte, level filtering, the debug file, syslog as destination, log
// directories and links, and the exit statuses of an unusable log location. Each case runs in a
// child process, since the logger and the configuration are created once per process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Logger.h"
#include "kivTestSupport.h"
#include "kivUtils.h"

using CPlusPlusLogging::Logger;

namespace {

// Checks what the logger leaves behind, in files, links, syslog and exit status, for a given
// configuration. A case makes a scratch root, writes a configuration built by conf() into it, runs
// the logging in a child process, and then reads the results in the parent. The configuration must
// be in place before the child starts, because the logger takes it up when it is created. Inside
// the child, a callback's return value serves as the exit status, so a check made there reports
// through a non-zero number. Date stamps vary from run to run, so most cases strip them, after
// checking their form, before comparing lines.
void writeConfig(const kivtest::ScratchRoot& root, const std::string& json) {
  root.write("/opt/orxkiv/vital/kiv.conf", json);
}

// The values are pasted in without JSON escaping, so a path must not contain a quote or a
// backslash. A location may also be the word syslog in place of a path.
std::string conf(const std::string& level, bool debug, const std::string& mainLog,
                 const std::string& debugLog) {
  return "{\"LoggingLevel\": \"" + level + "\", \"EnableDebugLog\": " + (debug ? "true" : "false") +
         ", \"KIVLogLocation\": \"" + mainLog + "\", \"DebugLogLocation\": \"" + debugLog + "\"}";
}

// One line of each kind, from the lines the text-format cases name.
int logOneOfEach() {
  Logger* log = Logger::getInstance();
  log->error("disk gone", "SAS_RM", 7);
  log->warning("slow reply", "IPMI_DB", 45);
  log->info("inventory ready", "JSON_AGGR", 99);
  log->always("started", "KIV_EXEC", 100);
  // Five digits on purpose: the debug line is expected to show only the first four, 1234.
  log->debug("raw frame", "KIV_UTILS", 12345);
  return 0;
}

// Empty text gives no lines. The newline is dropped, so a missing one at the end of the text goes
// unnoticed here and has to be checked on the text itself.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Drops the date stamp after checking its form; returns the rest of the line.
std::string undated(const std::string& line) {
  // The day has no leading zero, and the space after the time is part of the match, so "Jan 5
  // 12:03:04 [INFO] x" leaves "[INFO] x".
  static const std::regex stamp("^[A-Z][a-z]{2} [1-9][0-9]? [0-9]{2}:[0-9]{2}:[0-9]{2} ");
  std::smatch m;
  if (!std::regex_search(line, m, stamp)) {
    // Marks the test as failed but lets it go on. The line comes back whole, so the comparison
    // that follows shows it too.
    ADD_FAILURE() << "no date stamp: [" << line << "]";
    return line;
  }
  return m.suffix();
}

std::vector<std::string> undatedLines(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& l : lines(text)) out.push_back(undated(l));
  return out;
}

// Syslog lines of the logger (the install paths report the missing SMBIOS device on their own).
std::vector<kivtest::SyslogLine> loggerSyslog() {
  std::vector<kivtest::SyslogLine> out;
  // rfind with position 0 tests for a prefix, so a message is left out only if it begins with this
  // text.
  for (const auto& l : kivtest::readSyslog())
    if (l.message.rfind("Error starting SMBIOS table", 0) != 0) out.push_back(l);
  return out;
}

// Gives 0 when the path cannot be read, so a missing directory fails a comparison with 0700.
mode_t modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// readlink writes no terminating NUL, so the length comes from its result. A path that is missing
// or is not a link gives an empty string.
std::string linkTarget(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

TEST(Logger, FileLinesByteForByte) {
  kivtest::ScratchRoot root;
  const std::string mainLog = root.path("/scratch/log/orxkiv/kiv.log");
  const std::string debugLog = root.path("/scratch/log/orxkiv/debug/kivdebug.log");
  writeConfig(root, conf("Info", true, mainLog, debugLog));
  ::setenv("TZ", "UTC", 1);
  // Taken on both sides of the child's run, so the second in which the line was written lies
  // between the two.
  std::time_t before = std::time(nullptr);
  auto r = kivtest::runInChild(logOneOfEach);
  std::time_t after = std::time(nullptr);
  ASSERT_EQ(r.status, 0) << r.output;

  std::string text = kivtest::readFile(mainLog);
  // Numbers below 100 are padded to three digits. The info line pads its tag to the width of the
  // others, whereas the always line has the same tag followed by a single space.
  const std::vector<std::string> expected = {
      "[ERROR]   007 SAS_RM: disk gone",
      "[WARNING] 045 IPMI_DB: slow reply",
      "[INFO]    099 JSON_AGGR: inventory ready",
      "[INFO] 100 KIV_EXEC: started",
  };
  EXPECT_EQ(undatedLines(text), expected);
  EXPECT_EQ(undatedLines(kivtest::readFile(debugLog)),
            std::vector<std::string>{"[DEBUG] 1234 KIV_UTILS: raw frame"});

  // The stamp is the local time of the write, without a year, and the file ends with a newline.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // The stamp is what remains in front of the known text, less the one space between them.
  std::string stamp = lines(text)[0].substr(0, lines(text)[0].size() - expected[0].size() - 1);
  std::vector<std::string> allowed;
  // The child may have written in any second of the span, so each of them is allowed. gmtime_r
  // gives the child's local time because TZ is set to UTC before the child starts.
  for (std::time_t t = before; t <= after; ++t) {
    std::tm tm;
    gmtime_r(&t, &tm);
    allowed.push_back(kivUtils::dateTimeText(tm));
  }
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), stamp), allowed.end()) << stamp;
}

TEST(Logger, LevelFiltering) {
  struct Case {
    const char* level;
    std::vector<std::string> tags;  // level tags of the lines written, in order
  };
  // The last [INFO] of each row is the always line, which passes at every level here, even Error.
  // A second [INFO] before it means that the info line passed too. The level is accepted in lower
  // case as well.
  const std::vector<Case> cases = {
      {"Info", {"[ERROR]", "[WARNING]", "[INFO]", "[INFO]"}},
      {"info", {"[ERROR]", "[WARNING]", "[INFO]", "[INFO]"}},
      {"Error", {"[ERROR]", "[INFO]"}},
      {"Warning", {"[ERROR]", "[WARNING]", "[INFO]"}},
      {"Debug", {"[ERROR]", "[WARNING]", "[INFO]"}},  // refused by the configuration: Warning
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    kivtest::ScratchRoot root;
    const std::string mainLog = root.path("/var/log/kiv.log");
    writeConfig(root, conf(c.level, false, mainLog, "syslog"));
    auto r = kivtest::runInChild(logOneOfEach);
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<std::string> tags;
    // Keeps each line up to its first closing bracket, so "[ERROR]   007 SAS_RM: disk gone"
    // becomes "[ERROR]".
    for (const std::string& l : undatedLines(kivtest::readFile(mainLog)))
      tags.push_back(l.substr(0, l.find(']') + 1));
    EXPECT_EQ(tags, c.tags);
    // Debug logging is off: the debug line goes nowhere, not even to syslog.
    for (const auto& s : loggerSyslog()) EXPECT_EQ(s.message.find("raw frame"), std::string::npos);
  }
}

TEST(Logger, DebugFileOnlyWhenEnabled) {
  kivtest::ScratchRoot root;
  const std::string mainLog = root.path("/var/log/kiv/kiv.log");
  const std::string debugLog = root.path("/var/log/kiv/debug.log");
  // The link directory exists, so a missing debug link below comes from debug logging being off
  // and not from a link that could not be made.
  root.mkdir("/opt/orxkiv/tmp");
  writeConfig(root, conf("Warning", false, mainLog, debugLog));
  auto r = kivtest::runInChild([] {
    Logger* log = Logger::getInstance();
    // A wrong level ends the child with status 2, which the status check in the parent then
    // reports.
    if (log->getDebugLoglevel() != 12 || log->getLoglevel() != 3) return 2;
    log->debug("hidden", "KIV_UTILS", 1);
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_FALSE(root.exists("/var/log/kiv/debug.log"));
  EXPECT_FALSE(root.exists("/opt/orxkiv/tmp/debug.log"));  // nothing to link to
  EXPECT_EQ(kivtest::readFile(mainLog), "");
}

TEST(Logger, SyslogDestinations) {
  kivtest::ScratchRoot root;
  root.mkdir("/opt/orxkiv/tmp");
  // Mixed and upper case on purpose: both spellings have to select syslog and not a file of that
  // name.
  writeConfig(root, conf("Info", true, "SysLog", "SYSLOG"));
  auto r = kivtest::runInChild(logOneOfEach);
  ASSERT_EQ(r.status, 0) << r.output;
  struct Expected {
    const char* priority;
    const char* message;
  };
  // The text is the same as in the file, but without the date stamp and with the newline still at
  // the end.
  const std::vector<Expected> expected = {
      {"user.err", "[ERROR]   007 SAS_RM: disk gone\n"},
      {"user.warning", "[WARNING] 045 IPMI_DB: slow reply\n"},
      {"user.info", "[INFO]    099 JSON_AGGR: inventory ready\n"},
      {"user.info", "[INFO] 100 KIV_EXEC: started\n"},
      {"user.debug", "[DEBUG] 1234 KIV_UTILS: raw frame\n"},
  };
  auto got = loggerSyslog();
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(got[i].ident, "kiv");
    EXPECT_EQ(got[i].priority, expected[i].priority);
    EXPECT_EQ(got[i].message, expected[i].message);
  }
  // No file destination: no directory made, nothing linked.
  EXPECT_FALSE(root.exists("/opt/orxkiv/tmp/SysLog"));
  EXPECT_FALSE(root.exists("/opt/orxkiv/tmp/SYSLOG"));
}

TEST(Logger, DirectoriesAndLinks) {
  kivtest::ScratchRoot root;
  // Two directory levels are missing here, so the logger has to make both.
  const std::string mainLog = root.path("/scratch/log/new/deeper/kiv.log");
  const std::string debugLog = root.path("/scratch/log/dbg/kivdebug.log");
  root.mkdir("/opt/orxkiv/tmp");
  // This also creates /scratch/log, which is why that directory is not among those whose mode is
  // checked.
  root.mkdir("/scratch/log/orxkiv/backup_log");
  // A link entry left from an earlier run is replaced.
  root.write("/opt/orxkiv/tmp/kiv.log", "stale");
  writeConfig(root, conf("Info", true, mainLog, debugLog));
  ::umask(022);
  auto r = kivtest::runInChild([] {
    Logger::loggerInit();
    Logger::getInstance()->warning("hello", "KIV_EXEC", 3);
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.output;
  // A umask of 022 leaves a requested 0755 as it is, so 0700 must be the mode the logger itself
  // asks for, at each new level.
  for (const char* dir : {"/scratch/log/new", "/scratch/log/new/deeper", "/scratch/log/dbg"})
    EXPECT_EQ(modeOf(root.path(dir)), 0700u) << dir;
  EXPECT_EQ(linkTarget(root.path("/opt/orxkiv/tmp/kiv.log")), mainLog);
  EXPECT_EQ(linkTarget(root.path("/opt/orxkiv/tmp/kivdebug.log")), debugLog);
  EXPECT_EQ(linkTarget(root.path("/opt/orxkiv/tmp/backup_log")),
            root.path("/scratch/log/orxkiv/backup_log"));
  // Read through the link, which shows that it leads to the file being written.
  EXPECT_EQ(undatedLines(kivtest::readFile(root.path("/opt/orxkiv/tmp/kiv.log"))),
            std::vector<std::string>{"[WARNING] 003 KIV_EXEC: hello"});
  // Nothing in syslog means that replacing the stale entry and making the links raised no report.
  EXPECT_TRUE(loggerSyslog().empty());
}

TEST(Logger, MainLogInsideTheLinkDirectory) {
  kivtest::ScratchRoot root;
  // The log file is also the path at which its link would be made. Replacing that entry as in the
  // case above would remove the log itself.
  const std::string mainLog = root.path("/opt/orxkiv/tmp/kiv.log");
  writeConfig(root, conf("Warning", false, mainLog, "syslog"));
  auto r = kivtest::runInChild([] {
    Logger::getInstance()->error("kept", "KIV_EXEC", 1);
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.output;
  struct stat st;
  // lstat does not follow links, so a link at this path would be seen as a link and not as a
  // regular file.
  ASSERT_EQ(::lstat(mainLog.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  auto got = loggerSyslog();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].priority, "user.warning");
  EXPECT_EQ(got[0].message, "Target path(" + mainLog + ") matches symbolic link path(" + mainLog +
                                "). Hence, symbolic link will not be created.");
}

TEST(Logger, MissingLinkDirectoryIsReported) {
  kivtest::ScratchRoot root;
  // The link directory is not made in this case, so symlink fails with errno 2, no such file or
  // directory. The failure is only reported; the log line is still written.
  const std::string mainLog = root.path("/var/log/kiv.log");
  writeConfig(root, conf("Warning", false, mainLog, "syslog"));
  auto r = kivtest::runInChild([] {
    Logger::getInstance()->error("still written", "KIV_EXEC", 1);
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(undatedLines(kivtest::readFile(mainLog)),
            std::vector<std::string>{"[ERROR]   001 KIV_EXEC: still written"});
  auto got = loggerSyslog();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "symlink(" + mainLog + ", " + root.path("/opt/orxkiv/tmp/kiv.log") +
                                ") completed with errno [2]");
}

TEST(Logger, UnusableLocations) {
  struct Case {
    const char* name;
    const char* mainLog;   // under the root unless "syslog"
    const char* debugLog;  // likewise
    bool debug;
    // The child's exit status. It is 0 where loggerInit returns, since the callback then returns
    // 0; 246 and 245 come from the logger ending the process.
    int status;
    const char* message;  // the syslog line, with ROOT for the scratch root
  };
  // /blocker is a regular file, so no directory can be made below it.
  const std::vector<Case> cases = {
      {"main log directory", "/blocker/sub/kiv.log", "syslog", false, 246,
       "Failed to create directory path for KIV log file [ROOT/blocker/sub/kiv.log]: 20 - Not a "
       "directory"},
      {"debug log directory", "/var/log/kiv.log", "/blocker/sub/debug.log", false, 245,
       "Failed to create directory path for KIV debug log file [ROOT/blocker/sub/debug.log]: 20 - "
       "Not a directory"},
      {"main log is a directory", "/var/log", "syslog", false, 0,
       "Error opening KIV log file [ROOT/var/log]: 21 - Is a directory"},
      {"debug log in a missing directory while main goes to syslog", "syslog",
       "/missing/debug.log", true, 0,
       "Error opening the KIV debug log file[ROOT/missing/debug.log]: 2 - No such file or "
       "directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kivtest::ScratchRoot root;
    root.write("/blocker", "a file");
    root.mkdir("/var/log");
    root.mkdir("/opt/orxkiv/tmp");
    // The word syslog must stay as it is; prefixed with the root it would be taken for a file
    // path.
    auto place = [&root](const char* p) {
      return std::string(p) == "syslog" ? std::string(p) : root.path(p);
    };
    writeConfig(root, conf("Info", c.debug, place(c.mainLog), place(c.debugLog)));
    auto r = kivtest::runInChild([] {
      Logger::loggerInit();
      return 0;
    });
    EXPECT_EQ(r.status, c.status) << r.output;
    std::string message = c.message;
    // Each message must contain ROOT, because replace throws if find gives no position. Only the
    // first occurrence is filled in.
    message.replace(message.find("ROOT"), 4, root.dir());
    auto got = loggerSyslog();
    // More lines may follow; only the first one is compared.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].ident, "kiv");
    EXPECT_EQ(got[0].priority, "user.err");
    EXPECT_EQ(got[0].message, message);
    EXPECT_FALSE(root.exists("/missing"));
  }
}

TEST(Logger, ConcurrentLinesStayWhole) {
  kivtest::ScratchRoot root;
  const std::string mainLog = root.path("/var/log/kiv.log");
  writeConfig(root, conf("Info", false, mainLog, "syslog"));
  auto r = kivtest::runInChild([] {
    Logger* log = Logger::getInstance();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([log, t] {
        // Each thread repeats a letter of its own 100 times and uses its index as the number, so
        // thread 2 writes "002" and a run of c.
        for (int i = 0; i < 200; ++i) log->info(std::string(100, char('a' + t)), "KIV_UTILS", t);
      });
    for (auto& th : threads) th.join();
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.output;
  auto all = undatedLines(kivtest::readFile(mainLog));
  // Four threads with 200 lines each. A lost line or a stray line break changes this count.
  ASSERT_EQ(all.size(), 800u);
  // The back reference asks for 99 more of the first letter, so a line with text from two threads
  // does not match.
  static const std::regex whole("\\[INFO\\]    00[0-3] KIV_UTILS: ([a-d])\\1{99}");
  for (const std::string& l : all) EXPECT_TRUE(std::regex_match(l, whole)) << l;
}

}  // namespace
