// Boot and shutdown times from vmksummary.log fixtures (real excerpts and our own).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "kivTestSupport.h"
#include "kivUtils.h"

namespace {

// Checks how kivUtils reads boot and shutdown times, from the parsing of one time stamp up to the
// times taken from a whole log. Expected values come from localSeconds, which hands calendar
// fields to mktime with the daylight-saving flag in force now, not the one of the given date. The
// log tests put a vmksummary.log under the shared test root and then call the fetch methods, which
// return a status and fill the caller's variables. That root outlives a single test, so what one
// test leaves at the log path is met by the next.
time_t localSeconds(int y, int mo, int d, int h, int mi, int s) {
  time_t now = time(nullptr);
  struct tm l;
  localtime_r(&now, &l);
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_isdst = l.tm_isdst;
  return mktime(&t);
}

class BootTimes : public ::testing::Test {
 protected:
  void SetUp() override { kivtest::processRoot(); }
  static const kivtest::ScratchRoot& root() { return kivtest::processRoot(); }
  void summary(const std::string& fixture) {
    root().write("/var/log/vmksummary.log",
                 kivtest::readFile(kivtest::fixturePath("vmksummary/" + fixture)));
  }
  kivUtils u;
};

TEST_F(BootTimes, TimeStampTable) {
  const time_t t = localSeconds(2019, 3, 5, 10, 15, 22);
  // The trailing Z does not make the stamp UTC: the expected value is the same clock time in the
  // local zone.
  EXPECT_EQ(u.toEpoc("2019-03-05T10:15:22Z"), t);
  EXPECT_EQ(u.toEpoc("2019/03/05 10.15.22#"), t);  // separators are not looked at
  // The fraction is dropped, not rounded: 37.621 gives second 37.
  EXPECT_EQ(u.toEpoc("2026-09-27T12:08:37.621Z"), localSeconds(2026, 9, 27, 12, 8, 37));
  // February 2019 has 28 days, so day 30 runs two days over, to 2 March.
  EXPECT_EQ(u.toEpoc("2019-02-30T00:00:00Z"), localSeconds(2019, 3, 2, 0, 0, 0));  // normalised
  EXPECT_EQ(u.toEpoc("2019-03-05T10:15:22"), 0);  // 19 characters
  EXPECT_EQ(u.toEpoc("xxxx-03-05T10:15:22Z"), 0);  // no number in a piece
  EXPECT_NE(kivtest::debugLogOf(root()).find("[DEBUG] 2138 KIV_UTILS: Invalid time stamp format."),
            std::string::npos);
}

TEST_F(BootTimes, StampsParserTakesTheLastLinesOldestFirst) {
  std::istringstream log(kivtest::readFile(kivtest::fixturePath("vmksummary/three_boots.log")));
  EXPECT_EQ(kivUtils::lastStampsOf(log, "Host has booted", 2),
            (std::vector<std::string>{"2024-02-03T22:19:47Z", "2024-03-18T07:02:58Z"}));
  // Blanks before the stamp and the tab after it must not end up in the result.
  std::istringstream indented("\t 2024-01-01T00:00:00Z\tbootstop: Host is rebooting\n");
  EXPECT_EQ(kivUtils::lastStampsOf(indented, "Host is rebooting", 1),
            std::vector<std::string>{"2024-01-01T00:00:00Z"});
}

TEST_F(BootTimes, FromSummaryLogFixtures) {
  struct Case {
    const char* fixture;
    int rc;
    int64_t current, previous, shutdown;  // -7 stands for "left as the caller set it"
  };
  const int64_t kept = -7;
  // Boot and shutdown are looked up independently: in the second case the shutdown (2021) is later
  // than the last boot found (2017), and both are reported. A log with a single boot gives 0 as
  // the previous one.
  const std::vector<Case> cases = {
      {"three_boots.log", 0, localSeconds(2024, 3, 18, 7, 2, 58),
       localSeconds(2024, 2, 3, 22, 19, 47), localSeconds(2024, 2, 3, 22, 14, 9)},
      {"esxi6x_excerpt.log", 0, localSeconds(2017, 9, 15, 9, 49, 10), 0,
       localSeconds(2021, 4, 1, 3, 50, 53)},
      {"esxi803_millis.log", 0, localSeconds(2026, 9, 27, 12, 8, 37), 0,
       localSeconds(2026, 9, 27, 12, 7, 57)},
  };
  for (const auto& c : cases) {
    summary(c.fixture);
    // Starting from -7 tells a variable that was never written from one set to 0.
    int64_t current = kept, previous = kept, shutdown = kept;
    EXPECT_EQ(u.fetchSystemBootTime(current, previous), c.rc) << c.fixture;
    EXPECT_EQ(u.fetchSystemShutdownTime(shutdown), c.rc) << c.fixture;
    EXPECT_EQ(current, c.current) << c.fixture;
    EXPECT_EQ(previous, c.previous) << c.fixture;
    EXPECT_EQ(shutdown, c.shutdown) << c.fixture;
  }
  // Nothing is written to /tmp (the system's own or the root's).
  EXPECT_FALSE(root().exists("/tmp/kivboot.log"));
}

TEST_F(BootTimes, NoBootLineMissingLogAndUnreadableLog) {
  // A readable log without a boot line is a success: current keeps the caller's 42, while previous
  // is set to 0.
  root().write("/var/log/vmksummary.log", "2024-01-01T00:00:00Z heartbeat: up 1d\n");
  int64_t current = 42, previous = 42, shutdown = 42;
  EXPECT_EQ(u.fetchSystemBootTime(current, previous), 0);
  EXPECT_EQ(current, 42);
  EXPECT_EQ(previous, 0);
  EXPECT_EQ(u.fetchSystemShutdownTime(shutdown), 0);
  EXPECT_EQ(shutdown, 42);

  ASSERT_EQ(std::remove(root().path("/var/log/vmksummary.log").c_str()), 0);
  // The call above left 0 here; without the reset the next check would pass even if nothing were
  // written.
  previous = 42;
  EXPECT_EQ(u.fetchSystemBootTime(current, previous), 0);  // a missing log holds no time
  EXPECT_EQ(previous, 0);

  // A directory at the log path makes the read fail, unlike a missing file: both calls return -1
  // and leave all three variables alone.
  root().mkdir("/var/log/vmksummary.log");  // exists, cannot be read as a log
  current = previous = shutdown = 42;
  EXPECT_EQ(u.fetchSystemBootTime(current, previous), -1);
  EXPECT_EQ(u.fetchSystemShutdownTime(shutdown), -1);
  EXPECT_EQ(current, 42);
  EXPECT_EQ(previous, 42);
  EXPECT_EQ(shutdown, 42);
  const std::string log = kivtest::mainLogOf(root());
  EXPECT_NE(log.find("[WARNING] 2200 KIV_UTILS: Error occurred in gathering system boot time "
                     "information."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[WARNING] 2165 KIV_UTILS: Error occurred in gathering system last shutdown "
                     "time information."),
            std::string::npos);
  // Later tests write a regular file at this path, which a leftover directory would prevent.
  ASSERT_EQ(::rmdir(root().path("/var/log/vmksummary.log").c_str()), 0);
}

TEST_F(BootTimes, Accessors) {
  u.setSystemCurrentBootTime(1700000000);
  EXPECT_EQ(kivUtils().getSystemCurrentBootTime(), 1700000000);  // process-wide
  u.setCacheRefreshTimeInterval(30);
  EXPECT_EQ(u.getCacheRefreshTimeInterval(), 30);
  kivUtils other;
  other.setCacheRefreshTimeInterval(3600);
  EXPECT_EQ(u.getCacheRefreshTimeInterval(), 30);  // the object's own field
}

}  // namespace
