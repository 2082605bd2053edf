// Boot and shutdown times of the host, from the ESXi summary log.
//
// The log is read in-process: no shell pipeline and no fixed-name file in /tmp that another user
// could plant or redirect.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <istream>
#include <limits>
#include <sstream>

#include "Logger.h"
#include "kivFd.h"
#include "kivFile.h"
#include "kivPath.h"
#include "kivUtils.h"

using CPlusPlusLogging::Logger;

int64_t kivUtils::_currentBootTime = 0;

namespace {

const char* const kTag = "KIV_UTILS";

enum class Open { Ok, Missing, Failed };

// Reads the whole summary log (a few kilobytes: the host rotates it). A log that does not exist
// holds no time (no failure); one that exists but cannot be read, or is not a regular file, is a
// failure.
Open readLog(std::string& content) {
  const std::string path = kivpath::rooted(kivpath::kVmkSummaryLog);
  kivFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errno == ENOENT ? Open::Missing : Open::Failed;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Open::Failed;
  // To its end whatever its size: the newest boots are its last lines.
  const kivfile::ReadStatus status =
      kivfile::readAll(fd.get(), content, std::numeric_limits<size_t>::max() - 1);
  return status == kivfile::ReadStatus::Ok ? Open::Ok : Open::Failed;
}

// A piece read the way std::stoi reads it (white space, sign, digits up to the first other
// character); false when it holds no number.
bool readPiece(const std::string& text, std::size_t pos, std::size_t len, int& value) {
  std::string piece = text.substr(pos, len);
  const char* begin = piece.c_str();
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(begin, &end, 10);
  if (end == begin || errno == ERANGE) return false;
  value = static_cast<int>(v);
  return true;
}

}  // namespace

time_t kivUtils::toEpoc(std::string stamp) {
  if (stamp.size() <= 19) {
    Logger::getInstance()->debug("Invalid time stamp format.", kTag, 2138);
    return 0;
  }
  int year, month, day, hour, minute, second;
  if (!readPiece(stamp, 0, 4, year) || !readPiece(stamp, 5, 2, month) ||
      !readPiece(stamp, 8, 2, day) || !readPiece(stamp, 11, 2, hour) ||
      !readPiece(stamp, 14, 2, minute) || !readPiece(stamp, 17, 2, second)) {
    Logger::getInstance()->debug("Invalid time stamp format.", kTag, 2138);
    return 0;
  }
  time_t now = ::time(nullptr);
  struct tm local;
  ::localtime_r(&now, &local);
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = local.tm_isdst;
  return ::mktime(&t);
}

std::vector<std::string> kivUtils::lastStampsOf(std::istream& log, const std::string& phrase,
                                                std::size_t count) {
  std::deque<std::string> last;
  for (std::string line; std::getline(log, line);) {
    if (line.find(phrase) == std::string::npos) continue;
    // The first field as awk splits it: blanks and tabs separate, leading ones are skipped.
    std::size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos) continue;
    std::size_t e = line.find_first_of(" \t", b);
    last.push_back(line.substr(b, e == std::string::npos ? std::string::npos : e - b));
    if (last.size() > count) last.pop_front();
  }
  return std::vector<std::string>(last.begin(), last.end());
}

int kivUtils::fetchSystemBootTime(int64_t& currentBootTime, int64_t& previousBootTime) {
  std::string content;
  if (readLog(content) == Open::Failed) {
    Logger::getInstance()->warning("Error occurred in gathering system boot time information.",
                                   kTag, 2200);
    return -1;
  }
  std::istringstream in(content);
  std::vector<std::string> stamps = lastStampsOf(in, "Host has booted", 2);
  if (stamps.size() >= 2) {
    previousBootTime = toEpoc(stamps[0]);
    currentBootTime = toEpoc(stamps[1]);
  } else if (stamps.size() == 1) {
    previousBootTime = 0;
    currentBootTime = toEpoc(stamps[0]);
  } else {
    previousBootTime = 0;
  }
  return 0;
}

int kivUtils::fetchSystemShutdownTime(int64_t& shutdownTime) {
  std::string content;
  if (readLog(content) == Open::Failed) {
    Logger::getInstance()->warning(
        "Error occurred in gathering system last shutdown time information.", kTag, 2165);
    return -1;
  }
  std::istringstream in(content);
  std::vector<std::string> stamps = lastStampsOf(in, "Host is rebooting", 1);
  if (!stamps.empty()) shutdownTime = toEpoc(stamps.back());
  return 0;
}

void kivUtils::setSystemCurrentBootTime(int64_t bootTime) { _currentBootTime = bootTime; }
int64_t kivUtils::getSystemCurrentBootTime() { return _currentBootTime; }
void kivUtils::setCacheRefreshTimeInterval(int64_t interval) { cacheRefreshTimeInterval_ = interval; }
int64_t kivUtils::getCacheRefreshTimeInterval() { return cacheRefreshTimeInterval_; }
