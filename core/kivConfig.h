#pragma once
// The settings of the whole system, read once from /vital/kiv.conf under the install directory.
// Every key is checked by its rule and replaced by a per-key default when missing or invalid; an
// unusable file (missing, unparsable, not an object of at least two members) gives the built-in
// defaults instead. Nothing here logs: the configuration is read before the logger exists.
#include <json/json.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class kivConfig {
 public:
  // The one process-wide instance, created (and the file loaded) on the first call. The first call
  // must return before a second thread calls it; the daemon and the client make it on their main
  // thread before any other thread exists.
  static kivConfig* getInstance();

  // Loads the install directory's configuration file.
  kivConfig();
  // Loads the given file instead (tests build fresh instances against files of their own).
  explicit kivConfig(const std::string& configFilePath);
  ~kivConfig();
  kivConfig(const kivConfig&) = delete;
  kivConfig& operator=(const kivConfig&) = delete;

  void initConfigSettings();
  void setDefaultValues();
  void setCommonCacheRefreshInterval(std::string value);

  // Rules. isEquals compares byte by byte after tolower; two empty texts are equal.
  bool isEquals(const std::string& a, const std::string& b);
  std::string validateString(std::string value, std::string key);
  bool validateBool(std::string value, std::string key);
  int64_t validateNumerical(std::string value, std::string key);

  // Getters.
  bool getDebugLogSettings();
  std::string getTestEventSettings();
  bool getSendTestEventSettings(std::string name);
  int64_t getInventoryPushIntervalSettings();
  bool checkForResourceString(std::string name);
  bool isResourceEnabled(int type);
  std::string getKIVDebugLogFileLocation();
  std::string getKIVLogFileLocation();
  std::string getKIVLoggingLevel();
  static bool isDefaultSettingsApplied();
  int64_t getDoorBellSleepInterval();
  bool isUnhandledExceptionStackCaptureEnabled();
  int64_t getUnhandledExceptionToSimulate();
  bool isForwardAllMegaRAIDCriticalOrHigherEventsEnabled();
  bool isForwardAllSmartRAIDDegradedOrHigherEventsEnabled();
  int64_t getInventoryQueryInterval();
  bool isRMStatisticsLoggingEnabled();
  int64_t getMicrochipEventQueueIndex();
  int64_t getHealthMonitorFlags();
  // Interval of one of the seven resource names (exact case); 0 for any other name.
  int64_t getrefreshInterval(std::string name);

 private:
  void loadFile(const std::string& path);
  void readEnableResources(const Json::Value& root);
  void readCacheRefresh(const Json::Value& root);

  static kivConfig* _kivConfig;
  static bool defaultSettingsApplied;

  bool debugLogEnabled_ = false;
  std::string cliMode_;
  std::vector<std::string> enabledResources_;
  std::string debugLogLocation_;
  std::string kivLogLocation_;
  std::string loggingLevel_;
  std::map<std::string, int64_t> refreshIntervals_;
  bool captureUnhandledExceptionStack_ = false;
  int64_t unhandledExceptionToSimulate_ = 0;
  bool forwardMegaRAIDCritical_ = false;
  bool forwardSmartRAIDDegraded_ = false;
  bool logRMStatistics_ = false;
  int64_t doorBellInterval_ = 0;
  int64_t pushInterval_ = 0;
  int64_t inventoryQueryInterval_ = 0;
  int64_t microchipEventQueueIndex_ = 0;
  int64_t healthMonitorFlags_ = 0;
};
