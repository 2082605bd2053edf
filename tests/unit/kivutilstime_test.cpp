// Time texts: the log stamp, the event time and the time difference.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kivUtils.h"

namespace {

// Converts calendar numbers to the offsets struct tm uses: year 2026, month 1 become tm_year 126,
// tm_mon 0. The weekday and day of the year stay 0, so the texts under test must not depend on
// them.
std::tm at(int year, int month, int day, int hour, int minute, int second) {
  std::tm t;
  std::memset(&t, 0, sizeof t);
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

// The rows cover all twelve month names. The day has no padding in the date text ("Jan 5") but two
// digits in the event time ("2026-01-05"); hours, minutes and seconds have two digits in both.
TEST(TimeTexts, DateTextWithoutYear) {
  struct Case {
    std::tm when;
    const char* date;
    const char* event;
  };
  const std::vector<Case> cases = {
      {at(2026, 1, 5, 7, 3, 9), "Jan 5 07:03:09", "2026-01-05 07:03:09"},
      {at(2026, 12, 18, 14, 30, 0), "Dec 18 14:30:00", "2026-12-18 14:30:00"},
      {at(2027, 2, 28, 0, 0, 0), "Feb 28 00:00:00", "2027-02-28 00:00:00"},
      {at(2028, 2, 29, 23, 59, 59), "Feb 29 23:59:59", "2028-02-29 23:59:59"},
      {at(2026, 3, 1, 9, 9, 10), "Mar 1 09:09:10", "2026-03-01 09:09:10"},
      {at(2026, 4, 10, 10, 10, 10), "Apr 10 10:10:10", "2026-04-10 10:10:10"},
      {at(2026, 5, 2, 1, 0, 0), "May 2 01:00:00", "2026-05-02 01:00:00"},
      {at(2026, 6, 2, 1, 0, 0), "Jun 2 01:00:00", "2026-06-02 01:00:00"},
      {at(2026, 7, 2, 1, 0, 0), "Jul 2 01:00:00", "2026-07-02 01:00:00"},
      {at(2026, 8, 2, 1, 0, 0), "Aug 2 01:00:00", "2026-08-02 01:00:00"},
      {at(2026, 9, 2, 1, 0, 0), "Sep 2 01:00:00", "2026-09-02 01:00:00"},
      {at(2026, 10, 31, 1, 0, 0), "Oct 31 01:00:00", "2026-10-31 01:00:00"},
      {at(2026, 11, 2, 1, 0, 0), "Nov 2 01:00:00", "2026-11-02 01:00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kivUtils::dateTimeText(c.when), c.date);
    EXPECT_EQ(kivUtils::eventTimeText(c.when), c.event);
  }
}

TEST(TimeTexts, NowInLocalTime) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  kivUtils u;
  EXPECT_EQ(u.getTimeZone(), "UTC");
  // Two readings of the clock around the call: the text must be one of them (a second may tick).
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::time_t before = std::time(nullptr);
    std::string date = u.getDateTime();
    std::string event = u.getTime();
    std::time_t after = std::time(nullptr);
    // If the second changed between the two readings, the texts may belong to either one, so the
    // attempt is thrown away; three such attempts in a row fail the test.
    if (before != after) continue;
    std::tm local;
    // TZ was set to UTC above, so gmtime_r yields the same fields as local time.
    gmtime_r(&before, &local);
    EXPECT_EQ(date, kivUtils::dateTimeText(local));
    EXPECT_EQ(event, kivUtils::eventTimeText(local));
    EXPECT_TRUE(std::regex_match(date, std::regex("[A-Z][a-z]{2} [1-9][0-9]? [0-9]{2}:[0-9]{2}:[0-9]{2}")))
        << date;
    EXPECT_EQ(event.size(), 19u);
    return;
  }
  FAIL() << "clock kept ticking";
}

// Which abbreviation applies depends on the day the test runs, so both are accepted. TZ belongs to
// the whole process and is set back to UTC at the end.
TEST(TimeTexts, TimeZoneFollowsTheRules) {
  ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  ::tzset();
  std::string zone = kivUtils().getTimeZone();
  EXPECT_TRUE(zone == "EST" || zone == "EDT") << zone;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

// Eight threads format 500 pairs of stamps at once; a buffer shared between calls could show up as
// a torn text. Each thread counts in its own element of bad, which needs no lock because it is
// read only after the joins.
TEST(TimeTexts, ConcurrentStampsDoNotShareABuffer) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  std::vector<std::thread> threads;
  std::vector<int> bad(8, 0);
  for (size_t t = 0; t < bad.size(); ++t) {
    threads.emplace_back([t, &bad] {
      kivUtils u;
      std::regex form("[A-Z][a-z]{2} [1-9][0-9]? [0-9]{2}:[0-9]{2}:[0-9]{2}");
      for (int i = 0; i < 500; ++i)
        if (!std::regex_match(u.getDateTime(), form) || u.getTime().size() != 19) ++bad[t];
    });
  }
  for (auto& th : threads) th.join();
  for (int b : bad) EXPECT_EQ(b, 0);
}

// The rows have a not earlier than b. Where the nanoseconds of b are larger, a second is borrowed:
// 10 s 100 ns less 8 s 200 ns is 1 s 999999900 ns.
TEST(TimeTexts, Difference) {
  struct Case {
    timespec a, b, out;
  };
  const std::vector<Case> cases = {
      {{10, 100}, {8, 200}, {1, 999999900}},
      {{10, 300}, {8, 200}, {2, 100}},
      {{5, 0}, {5, 0}, {0, 0}},
      {{5, 0}, {4, 999999999}, {0, 1}},
      {{100, 999999999}, {0, 0}, {100, 999999999}},
  };
  kivUtils u;
  for (const Case& c : cases) {
    // Negative start values make a field that was not written visible, including in the row whose
    // true result is zero.
    timespec out{-1, -1};
    u.diffTimespec(c.a, c.b, out);
    EXPECT_EQ(out.tv_sec, c.out.tv_sec);
    EXPECT_EQ(out.tv_nsec, c.out.tv_nsec);
  }
}

}  // namespace
