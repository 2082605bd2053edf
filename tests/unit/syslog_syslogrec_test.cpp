// The syslog recorder: linked into this executable it takes the calls made in-process; preloaded it
// takes a child's calls, the fortified entry point included.
#include <gtest/gtest.h>
#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <string>

#include "kivTestSupport.h"

// glibc declares this entry point only in fortified builds, so the test declares it itself to call
// it directly.
extern "C" void __syslog_chk(int priority, int flag, const char* format, ...);

namespace {

void viaVsyslog(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsyslog(priority, format, args);
  va_end(args);
}

TEST(SyslogRecorder, RecordsInProcessCalls) {
  kivtest::ScratchRoot root;
  openlog("kiv", 0, LOG_USER);
  syslog(LOG_WARNING, "Unable to fetch smbios type %d record", 1);
  // %m expands to the text of errno at the time of the call, so nothing may come between this
  // assignment and the syslog call.
  errno = ENOENT;
  syslog(LOG_ERR, "open: %m");
  // The facility given here overrides LOG_USER from openlog. The control characters and the
  // backslash must come out escaped, since a raw tab or newline would break the one-line,
  // tab-separated record.
  viaVsyslog(LOG_DAEMON | LOG_INFO, "tab\there, line\nnext, back\\slash, bell\a");
  __syslog_chk(LOG_DEBUG, 1, "%s", "fortified");
  closelog();
  // With the ident gone, the program name takes its place, so renaming this executable changes the
  // last expected line.
  syslog(LOG_NOTICE, "after closelog");

  const std::string expected =
      "kiv\tuser.warning\tUnable to fetch smbios type 1 record\n"
      "kiv\tuser.err\topen: No such file or directory\n"
      "kiv\tdaemon.info\ttab\\there, line\\nnext, back\\\\slash, bell\\x07\n"
      "kiv\tuser.debug\tfortified\n"
      "syslog_syslogrec_test\tuser.notice\tafter closelog\n";
  EXPECT_EQ(kivtest::readFile(root.dir() + "/syslog.log"), expected);

  // Reading back undoes the escaping: the third message has its original bytes again.
  auto lines = kivtest::readSyslog();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2].ident, "kiv");
  EXPECT_EQ(lines[2].priority, "daemon.info");
  EXPECT_EQ(lines[2].message, "tab\there, line\nnext, back\\slash, bell\a");
}

TEST(SyslogRecorder, ExplicitFileAndMask) {
  kivtest::ScratchRoot root;
  std::string file = root.dir() + "/other.log";
  ::setenv("KIV_SYSLOG_FILE", file.c_str(), 1);
  // The mask lets severities 0 to 4 through, so LOG_INFO (6) is dropped and LOG_ERR (3) is kept.
  // It holds for the whole process, hence the restore below.
  int old = setlogmask(LOG_UPTO(LOG_WARNING));
  openlog("mask", 0, LOG_LOCAL3);
  syslog(LOG_INFO, "filtered");
  syslog(LOG_ERR, "kept");
  closelog();
  setlogmask(old);
  ::unsetenv("KIV_SYSLOG_FILE");
  EXPECT_EQ(kivtest::readFile(file), "mask\tlocal3.err\tkept\n");
  EXPECT_FALSE(root.exists("/syslog.log"));
}

TEST(SyslogRecorder, NoDestinationDropsTheMessage) {
  ::unsetenv("KIV_ROOT");
  ::unsetenv("KIV_SYSLOG_FILE");
  errno = EAGAIN;
  syslog(LOG_ERR, "nowhere");
  EXPECT_EQ(errno, EAGAIN);  // syslog must not disturb the caller's errno
}

TEST(SyslogRecorder, PreloadedIntoAChild) {
  kivtest::ScratchRoot root;
  // Severity 3 is LOG_ERR; without a facility it is recorded as user.err.
  auto r = kivtest::run({kivtest::binPath("kivsyslogsend"), "kivsend", "3", "from a child"},
                        {kivtest::syslogRecorderPreload()});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(kivtest::readFile(root.dir() + "/syslog.log"), "kivsend\tuser.err\tfrom a child\n");
}

}  // namespace
