// Time texts of the utilities unit. Uses no other unit and logs nothing: the logger stamps its lines
// with getDateTime while it holds its line mutex.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "kivUtils.h"

namespace {

// Fixed table: log stamps must not change with the locale.
const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Each call converts its own time into its own record: several threads stamp lines at once.
std::tm localNow() {
  std::time_t now = std::time(nullptr);
  std::tm local;
  std::memset(&local, 0, sizeof local);
  localtime_r(&now, &local);
  return local;
}

}  // namespace

std::string kivUtils::dateTimeText(const std::tm& local) {
  char hour[10], minute[10], second[10], day[16];
  std::snprintf(hour, sizeof hour, "%02d", local.tm_hour);
  std::snprintf(minute, sizeof minute, "%02d", local.tm_min);
  std::snprintf(second, sizeof second, "%02d", local.tm_sec);
  std::snprintf(day, sizeof day, "%d", local.tm_mday);
  const char* month = (local.tm_mon >= 0 && local.tm_mon < 12) ? kMonths[local.tm_mon] : "???";
  std::string text(month);
  text += ' ';
  text += day;
  text += ' ';
  text += hour;
  text += ':';
  text += minute;
  text += ':';
  text += second;
  return text;
}

std::string kivUtils::eventTimeText(const std::tm& local) {
  char buffer[64];
  size_t n = std::strftime(buffer, sizeof buffer, "%F %T", &local);
  return std::string(buffer, n);
}

std::string kivUtils::getDateTime() { return dateTimeText(localNow()); }

std::string kivUtils::getTime() { return eventTimeText(localNow()); }

std::string kivUtils::getTimeZone() {
  std::tm local = localNow();
  return local.tm_zone != nullptr ? std::string(local.tm_zone) : std::string();
}

void kivUtils::diffTimespec(const timespec& a, const timespec& b, timespec& out) {
  out.tv_sec = a.tv_sec - b.tv_sec;
  out.tv_nsec = a.tv_nsec - b.tv_nsec;
  if (out.tv_nsec < 0) {
    out.tv_sec -= 1;
    out.tv_nsec += 1000000000L;
  }
}
