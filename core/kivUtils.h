#pragma once
// Utility operations and process-wide state of the utilities unit. The operations are non-static
// members called on any object of the class (usually a local one); their state is process-wide.
// Each group below is implemented in its own source file (kivUtils*.cpp).
#include <json/json.h>
#include <regex.h>

#include <atomic>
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
  // Platform family from the SMBIOS system record, and the GeoID (location descriptor of the
  // firmware in the slot and on-board device designations) of each PCI address "%04x:%02x:%02x.%x".
  // Start-up order: initializeSMBIOS, getPlatformFamily, then initGeoIDMap (which closes the table).
  // Lock order: geoIDSplitMutex before platformFamilyMutex before the SMBIOS reader's smbiosMutex.
  void initializeSMBIOS();
  std::string getPlatformFamily();
  void setPlatformFamily();
  void initGeoIDMap();
  // "NotAvailable" when the address is not in the map (the stored GeoID may be empty).
  std::string getGeoIDStr(std::string pciAddress);
  // Digit groups of the address's GeoID: JQ four, WUTA three; empty on any failure.
  std::vector<std::string> getGeoIDInfo(std::string pciAddress);
  // The JQ-form GeoID inside a designation, or the empty text.
  std::string getGeoIDFromDesignation(std::string designation);
  void printGeoIDMap();

  static bool smbiosVmwareInit;
  static std::string platformFamily;
  static std::atomic<bool> platformFamilyCached;
  static std::mutex platformFamilyMutex;
  // Written only on the main thread before the resource managers start; read without a lock.
  static std::map<std::string, std::string> geoIDMap;
  static std::string geoIDSplitExpression;
  static regex_t geoIDSplitExp;
  static std::atomic<bool> geoIDSplitRegexCompiled;
  static std::mutex geoIDSplitMutex;

  // ---- Host facts ----

  // ---- Fibre Channel name maps ----

  // ---- Text, file and directory utilities ----

  // ---- Boot and shutdown times ----
};
