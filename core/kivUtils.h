#pragma once
// Utility operations and process-wide state of the utilities unit. The operations are non-static
// members called on any object of the class (usually a local one); their state is process-wide.
// Each group below is implemented in its own source file (kivUtils*.cpp).
#include <json/json.h>
#include <regex.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <iosfwd>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct ifaddrs;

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
  // Stores 104, the one OS type code of this system, and returns 1.
  int getOSType(int* osType);
  // uname's node name; " " when uname fails.
  std::string readHostName();
  // OS product and version texts from "localcli system version get", white space removed, cached
  // once the command gave a value.
  std::string readHostOSName();
  std::string readHostOSVersion();
  // uname's system, node, release, version and machine fields joined by blanks; " " on failure.
  std::string readHostOSDescription();
  // A fresh scan of the IPv4 addresses (loopback left out), in the order of the interface list; also
  // chooses the auxiliary address.
  std::vector<std::string> getIPAddresses();
  int setPrimaryIPAddress(std::vector<std::string> addresses);
  // Scan, then make its first address the primary one; returns the scan.
  std::vector<std::string> updateAndFetchIPAddresses();
  // The stored primary address, choosing one when none is stored; never empty.
  std::string getPrimaryIPAddress();
  bool is_ipv4_address(const std::string& text);

  // The interface list behind the scans. Tests put a list of their own here; nullptr puts back
  // getifaddrs/freeifaddrs.
  using InterfaceListGet = int (*)(struct ifaddrs** list);
  using InterfaceListFree = void (*)(struct ifaddrs* list);
  static void setInterfaceListSource(InterfaceListGet get, InterfaceListFree release);
  // What the version command's output gives once filtered for `key` (case-insensitive), joined,
  // stripped of every white-space character and cut after the first ':'. Empty when nothing matched.
  // `fieldLinesOnly` takes only lines of localcli's field layout (isFieldLine): what a failing run
  // printed is judged by its content, and an error text is no answer.
  static std::string hostFactFromVersionOutput(const std::string& output, const std::string& key,
                                               bool fieldLinesOnly = false);
  // A line of localcli's field layout: indented, a field name (letters, digits, blanks), a colon
  // ending the line or followed by a blank ("   Node Name: 20:00:..."); not an error line such as
  // "Error getting field DriverVersion".
  static bool isFieldLine(const std::string& line);
  // The version command's bounds: its timeout, and how long a failure (not started, timed out, or
  // no usable answer) is remembered before the command runs again. Tests shorten them.
  static void setHostFactTiming(int timeoutMs, int retryAfterSeconds);

  static std::mutex mutex_lock;  // guards the two address members
  static std::string primaryIPv4Address;
  static std::string auxIPv4Address;
  static std::string OSName;
  static std::string OSVersion;

  // ---- Fibre Channel name maps ----
  // Run "localcli hardware pci list" / "localcli storage san fc list" and fill the maps; the name
  // map keeps only adapters the hardware map knows, so the hardware map is filled first.
  void initFcInfoMap();
  void initFcNameMap();
  // The same fills from command output already read (the parsers behind the two above); false
  // when no line of the output holds either marker, which the fills report as a failure.
  // `fieldLinesOnly` takes only lines of localcli's field layout (for the output of a failing run).
  bool fillFcInfoMap(const std::string& pciListOutput, bool fieldLinesOnly = false);
  bool fillFcNameMap(const std::string& sanListOutput, bool fieldLinesOnly = false);
  bool OsNameInHardwarePciList(std::string vmkernelName);
  // (PCI address, VMkernel name); ("NotAvailable", "NotAvailable") when unknown.
  std::pair<std::string, std::string> getFcGeoIDPciStr(std::string vmkernelName);
  std::string getFcPciStr(std::string vmkernelName);
  std::string getFcOsDevicename(std::string nodeName);
  std::vector<std::string> getFcGeoIDInfo(std::string vmkernelName);
  void printFcInfoMap();
  void printFcNameMap();

  static std::map<std::string, std::pair<std::string, std::string>> fcGeoIDMap;
  static std::map<std::string, std::string> fcNameMap;

  // ---- Text, file and directory utilities ----
  // Output = input without trailing white space and without leading blanks (a leading tab stays).
  void trimLeadingTrailingSpaces(std::string input, std::string& output);
  // The text between the first `start` and the first `end` behind it (see the source for the cases).
  std::string getSubStr(std::string start, std::string end, std::string text);
  // The lines of `text` that `keep` accepts, each ended by a newline (a last line without one gets
  // it too): what a grep filter prints of the text.
  static std::string keptLines(const std::string& text,
                               const std::function<bool(const std::string&)>& keep);
  // The lines that contain `pattern`, as `grep PATTERN` prints them.
  static std::string linesContaining(const std::string& text, const std::string& pattern);
  // The first line (newline included) that contains `key`; empty when none or unreadable.
  std::string getLineFromFile(const char* path, std::string key);
  // The PCI text in parentheses on the "localcli storage core adapter list" line(s) matching the
  // adapter name (a case-insensitive grep pattern, never shell text). 1, or -1 when the command
  // failed; `output` is left untouched when nothing is found.
  int getPCIString(std::string adapterName, std::string& output);
  // The same from command output already read.
  static void pciStringFromAdapterList(const std::string& listOutput, const std::string& adapterName,
                                       std::string& output);
  std::string getErrorDescription(int number);
  // Directory listings, sorted, names only: the entry count read ("." and ".." included), 0 for a
  // symbolic link or an empty read, -1 when the directory cannot be read.
  int dirList(const std::string& path, std::vector<std::string>& names);
  int dirListIB(const std::string& path, std::vector<std::string>& names);
  int dirPciList(const std::string& path, std::vector<std::string>& names);
  int dirListNvmeNameSpaces(const std::string& path, std::string prefix,
                            std::vector<std::string>& names);
  // Runs "/bin/vim-cmd hostsvc/firmware/sync_config"; a failure is logged as a warning.
  void synchronizePersistentStorage();

  // ---- Boot and shutdown times ----
  // Seconds since the epoch of a log time stamp read as local time; 0 for 19 characters or fewer.
  time_t toEpoc(std::string stamp);
  // From the ESXi summary log: the last two boot times (previous 0 when only one), the last
  // shutdown (reboot) time. 0 (also for a missing log, which holds no time), or -1 when the log
  // exists but cannot be read; outputs untouched on -1.
  int fetchSystemBootTime(int64_t& currentBootTime, int64_t& previousBootTime);
  int fetchSystemShutdownTime(int64_t& shutdownTime);
  // The first blank-separated field of the last `count` lines of the log that hold `phrase`, oldest
  // first (the parser behind the two above).
  static std::vector<std::string> lastStampsOf(std::istream& log, const std::string& phrase,
                                               std::size_t count);
  void setSystemCurrentBootTime(int64_t bootTime);
  int64_t getSystemCurrentBootTime();
  void setCacheRefreshTimeInterval(int64_t interval);
  int64_t getCacheRefreshTimeInterval();

  static int64_t _currentBootTime;

 private:
  int64_t cacheRefreshTimeInterval_ = 0;
};
