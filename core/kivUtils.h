#pragma once
// Utility operations and process-wide state of the utilities unit. The operations are non-static
// members called on any object of the class (usually a local one); their state is process-wide.
// Each group below is implemented in its own source file (kivUtils*.cpp).
#include <json/json.h>

#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class kivUtils {
 public:
  // ---- Time texts ----
  // Local date and time without the year, as "Jan 5 07:03:09" (no leading zero or blank before the
  // day; month names fixed, not from the locale). Stamps every log file line.
  std::string getDateTime();
  // Local date and time as "%F %T", "2026-01-05 07:03:09". The time of every event.
  std::string getTime();
  // Abbreviated name of the local time zone now in force, such as "UTC".
  std::string getTimeZone();
  // out = a - b, borrowing a second when a's nanoseconds are below b's; a is the later time.
  void diffTimespec(const timespec& a, const timespec& b, timespec& out);
  // The two texts above for a given broken-down local time (what getDateTime and getTime format).
  static std::string dateTimeText(const std::tm& local);
  static std::string eventTimeText(const std::tm& local);

  // ---- Platform family and GeoID map ----

  // ---- Host facts ----

  // ---- Fibre Channel name maps ----

  // ---- Text, file and directory utilities ----

  // ---- Boot and shutdown times ----
};
