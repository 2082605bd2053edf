/*
 * Turns a JSON settings file into typed members that the getters hand out. An unusable file sends
 * everything to setDefaultValues; a usable one is read key by key. There a value passes through
 * member, which tolerates absence, then asText, which flattens it to a string, and usually one of
 * the validate methods, which picks the fallback by rule name. The two routes keep separate
 * defaults, so a change to one does not reach the other.
 */
#include "kivConfig.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "kivFile.h"
#include "kivModuleNames.h"
#include "platformCheck.h"

kivConfig* kivConfig::_kivConfig = nullptr;
// Shared by all instances. Only setDefaultValues sets it; a single key falling back to its own
// default does not.
bool kivConfig::defaultSettingsApplied = false;

namespace {

// The resource types whose names carry a cache refresh interval, and those that can be enabled.
constexpr int kRefreshTypes = 7;
// Counts from type 0, so the types that can be enabled are the first four of the seven that have a
// refresh interval.
constexpr int kEnableTypes = 4;

const char* const kSwitchKeys[] = {"EnableDebugLog",
                                   "CaptureUnhandledExceptionStack",
                                   "ForwardAllMegaRAIDCriticalOrHigherEvents",
                                   "ForwardAllSmartRAIDDegradedOrHigherEvents",
                                   "EnableTelemetryLogging",
                                   "EnableTelemetryDataCollection",
                                   "LogResourceManagerStatistics",
                                   "EnableTelemetryDoorBell"};

// These are rule names, which need not match the key in the file: PushInventoryFrequencyInMinutes
// is checked under ZVKCacheSendInterval.
const char* const kNumberKeys[] = {"CacheRefreshInterval",
                                   "ZVKCacheSendInterval",
                                   "IPMIDBSleepInterval",
                                   "SimulateUnhandledException",
                                   "InventoryQueryIntervalInSeconds",
                                   "ProcessorSamplingRateInSeconds",
                                   "MemorySamplingRateInSeconds",
                                   "NetworkSamplingRateInSeconds",
                                   "StorageSamplingRateInSeconds",
                                   "NumastatSamplingRateInSeconds",
                                   "TelemetrySendIntervalInSeconds",
                                   "TelemetrySchemaOption",
                                   "TelemetryDBIntervalInSeconds",
                                   "MicrochipEventQueueIndex",
                                   "HealthMonitorFlags",
                                   "FileServiceSendIntervalInSeconds"};

struct NumberDefault {
  const char* key;
  int64_t value;
};
// A rule from kNumberKeys without a row here, such as SimulateUnhandledException, falls back to
// -1.
const NumberDefault kNumberDefaults[] = {{"CacheRefreshInterval", 3600},
                                         {"ZVKCacheSendInterval", 1440},
                                         {"IPMIDBSleepInterval", 10},
                                         {"InventoryQueryIntervalInSeconds", 10},
                                         {"MicrochipEventQueueIndex", 0},
                                         {"HealthMonitorFlags", 0}};

// A number with a fraction or an exponent, or too long for 64 bits, in plain positional form so that
// the number rule sees its integer part: 2.5 reads as 2, a 25-digit number overflows and is refused.
std::string realText(double value) {
  // The first call only measures. For 2.5 it returns 8, the length of "2.500000"; the buffer gets
  // a ninth byte for the terminator, which the resize then drops.
  int n = std::snprintf(nullptr, 0, "%f", value);
  if (n <= 0) return std::string();
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(&text[0], text.size(), "%f", value);
  text.resize(static_cast<size_t>(n));
  return text;
}

// A member as text: strings unchanged, numbers and booleans in their JSON text form, anything else
// (null, missing, array, object) empty.
std::string asText(const Json::Value& v) {
  // Flattening lets a setting be written either way: true and "true" read alike, as do 30 and
  // "30". Null, arrays and objects become empty text, which the validators treat as missing.
  switch (v.type()) {
    case Json::stringValue:
      return v.asString();
    case Json::intValue:
      return std::to_string(v.asLargestInt());
    case Json::uintValue:
      return std::to_string(v.asLargestUInt());
    case Json::realValue:
      return realText(v.asDouble());
    case Json::booleanValue:
      return v.asBool() ? "true" : "false";
    default:
      return std::string();
  }
}

// Returns a reference into object, or to a static null, so lookups can be chained: a missing
// section yields null, and looking inside that yields null again. The reference must not outlive
// the parsed root. The isObject test comes first because find is not meant for arrays or scalars.
const Json::Value& member(const Json::Value& object, const char* key) {
  static const Json::Value kNull;
  if (!object.isObject()) return kNull;
  const Json::Value* found = object.find(key, key + std::char_traits<char>::length(key));
  return found != nullptr ? *found : kNull;
}

}  // namespace

kivConfig* kivConfig::getInstance() {
  if (_kivConfig == nullptr) _kivConfig = new kivConfig();
  return _kivConfig;
}

kivConfig::kivConfig() { initConfigSettings(); }

kivConfig::kivConfig(const std::string& configFilePath) { loadFile(configFilePath); }

kivConfig::~kivConfig() = default;

// May be called again to reload: both routes through loadFile assign every setting and rebuild the
// list and the map, so no earlier value is left behind.
void kivConfig::initConfigSettings() {
  loadFile(platformCheck::getDirectoryPath() + "/vital/kiv.conf");
}

void kivConfig::loadFile(const std::string& path) {
  std::string text;
  // Only a failed open is handled here. Other read statuses go on to the parser with whatever text
  // was read.
  if (kivfile::readFile(path, text) == kivfile::ReadStatus::OpenFailed) {
    setDefaultValues();
    return;
  }
  // A file cut at the read bound, or one whose read failed, does not parse: the defaults apply.
  std::istringstream in(text);
  Json::CharReaderBuilder builder;
  Json::Value root;
  std::string errors;
  bool parsed = false;
  try {
    parsed = Json::parseFromStream(builder, in, &root, &errors);
  } catch (const Json::Exception&) {
    // The reader throws rather than fails on nesting beyond its stack limit: still a parse failure.
    parsed = false;
  }
  // An object with a single member is refused as a whole: {"LoggingLevel": "Info"} ends with the
  // level "Warning" from the built-in defaults. The isObject test is needed as well because an
  // array also has a size.
  if (!parsed || !root.isObject() || root.size() < 2) {
    setDefaultValues();
    return;
  }

  readEnableResources(root);
  loggingLevel_ = validateString(asText(member(root, "LoggingLevel")), "LoggingLevel");
  debugLogEnabled_ = validateBool(asText(member(root, "EnableDebugLog")), "EnableDebugLog");
  cliMode_ = validateString(asText(member(root, "CliMode")), "CliMode");
  readCacheRefresh(root);
  // The rule name decides the fallback, so a missing or invalid frequency gives 1440.
  pushInterval_ = validateNumerical(asText(member(root, "PushInventoryFrequencyInMinutes")),
                                    "ZVKCacheSendInterval");
  // Log locations are not checked against any rule; any non-empty text is kept as written.
  kivLogLocation_ = asText(member(root, "KIVLogLocation"));
  if (kivLogLocation_.empty()) kivLogLocation_ = "syslog";
  debugLogLocation_ = asText(member(root, "DebugLogLocation"));
  if (debugLogLocation_.empty()) debugLogLocation_ = "syslog";
  doorBellInterval_ =
      validateNumerical(asText(member(root, "IPMIDoorBellMonitorInterval")), "IPMIDBSleepInterval");
  inventoryQueryInterval_ = validateNumerical(
      asText(member(root, "InventoryQueryIntervalInSeconds")), "InventoryQueryIntervalInSeconds");
  captureUnhandledExceptionStack_ = validateBool(
      asText(member(root, "CaptureUnhandledExceptionStack")), "CaptureUnhandledExceptionStack");
  // With no row in kNumberDefaults, a missing value or a 0 is stored as -1 here, whereas
  // setDefaultValues stores 0.
  unhandledExceptionToSimulate_ = validateNumerical(
      asText(member(root, "SimulateUnhandledException")), "SimulateUnhandledException");
  forwardMegaRAIDCritical_ =
      validateBool(asText(member(root, "ForwardAllMegaRAIDCriticalOrHigherEvents")),
                   "ForwardAllMegaRAIDCriticalOrHigherEvents");
  forwardSmartRAIDDegraded_ =
      validateBool(asText(member(root, "ForwardAllSmartRAIDDegradedOrHigherEvents")),
                   "ForwardAllSmartRAIDDegradedOrHigherEvents");
  logRMStatistics_ = validateBool(asText(member(root, "LogResourceManagerStatistics")),
                                  "LogResourceManagerStatistics");
  // A configured 0 fails the validator's greater-than-zero test but still comes out as 0, because
  // that is this rule's default. HealthMonitorFlags works the same way.
  microchipEventQueueIndex_ =
      validateNumerical(asText(member(root, "MicrochipEventQueueIndex")), "MicrochipEventQueueIndex");
  healthMonitorFlags_ =
      validateNumerical(asText(member(root, "HealthMonitorFlags")), "HealthMonitorFlags");
}

void kivConfig::readEnableResources(const Json::Value& root) {
  enabledResources_.clear();
  const Json::Value& list = member(root, "EnableResources");
  // Gives empty text past the end of the list or when the value is not an array. The loop below
  // relies on this to stop, as it has no bound of its own.
  auto element = [&list](Json::ArrayIndex i) -> std::string {
    if (!list.isArray() || i >= list.size()) return std::string();
    return asText(list[i]);
  };
  std::string first = element(0);
  // A missing key, an empty list, a plain string instead of a list and a leading "All" in any case
  // all enable everything.
  if (first.empty() || isEquals(first, "All")) {
    enabledResources_.push_back("All");
    return;
  }
  // Entries are kept as written, up to the first empty one.
  for (Json::ArrayIndex i = 0;; ++i) {
    // ["A", "", "B"] keeps only "A". An "All" after the first place is stored like other entries
    // and still matches every name in checkForResourceString.
    std::string entry = element(i);
    if (entry.empty()) break;
    enabledResources_.push_back(entry);
  }
}

void kivConfig::readCacheRefresh(const Json::Value& root) {
  const Json::Value& refresh = member(root, "CacheRefreshInSeconds");
  std::string global = asText(member(refresh, "Global"));
  // With Global set to "abc", all seven intervals become 3600, even if the section also holds
  // valid values for single names.
  if (!global.empty()) {
    // A Global value rules all seven, valid or not.
    setCommonCacheRefreshInterval(global);
    return;
  }
  refreshIntervals_.clear();
  for (int type = 0; type < kRefreshTypes; ++type) {
    // The same name serves as the JSON key and the map key, both matched in exact case. A name
    // absent from the section gets 3600.
    const char* name = kivModuleName(type);
    refreshIntervals_[name] = validateNumerical(asText(member(refresh, name)), "CacheRefreshInterval");
  }
}

// Must assign every setting, since loadFile returns straight after calling it. A new setting needs
// a line both here and in loadFile.
void kivConfig::setDefaultValues() {
  debugLogEnabled_ = false;
  pushInterval_ = 1440;
  // An unusable file gives 30 seconds, while a usable file that lacks the intervals gives 3600.
  setCommonCacheRefreshInterval("30");
  loggingLevel_ = "Warning";
  kivLogLocation_ = "syslog";
  debugLogLocation_ = "syslog";
  enabledResources_.clear();
  enabledResources_.push_back("All");
  doorBellInterval_ = 10;
  captureUnhandledExceptionStack_ = false;
  unhandledExceptionToSimulate_ = 0;
  forwardMegaRAIDCritical_ = false;
  forwardSmartRAIDDegraded_ = false;
  logRMStatistics_ = false;
  microchipEventQueueIndex_ = 0;
  healthMonitorFlags_ = 0;
  // Nothing here sets this back to false, so a later successful load leaves it true.
  defaultSettingsApplied = true;
  cliMode_ = "test";
  inventoryQueryInterval_ = 10;
}

// An empty or invalid value is not refused: the validator turns it into 3600, which then applies
// to all seven names.
void kivConfig::setCommonCacheRefreshInterval(std::string value) {
  int64_t seconds = validateNumerical(value, "CacheRefreshInterval");
  refreshIntervals_.clear();
  for (int type = 0; type < kRefreshTypes; ++type) refreshIntervals_[kivModuleName(type)] = seconds;
}

bool kivConfig::isEquals(const std::string& a, const std::string& b) {
  // Equal length is checked first so that the loop can index both texts with one counter.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast is needed because tolower is undefined for negative values other than EOF, which
    // plain char can hold for bytes above 127.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// An accepted value comes back in the case it was written in, so "info" stays "info" and users of
// the result should compare without regard to case. A key other than these two gives empty text.
std::string kivConfig::validateString(std::string value, std::string key) {
  if (isEquals(key, "LoggingLevel")) {
    if (isEquals(value, "Info") || isEquals(value, "Error") || isEquals(value, "Warning"))
      return value;
    return "Warning";
  }
  if (isEquals(key, "CliMode")) {
    if (isEquals(value, "test") || isEquals(value, "inject")) return value;
    return "test";
  }
  return std::string();
}

bool kivConfig::validateBool(std::string value, std::string key) {
  if (value.empty()) return false;
  bool known = false;
  for (const char* k : kSwitchKeys) {
    if (isEquals(key, k)) {
      known = true;
      break;
    }
  }
  // Only the word "true", in any case, switches something on; "1" and "yes" read as false, as does
  // any value under an unlisted key.
  return known && isEquals(value, "true");
}

int64_t kivConfig::validateNumerical(std::string value, std::string key) {
  bool known = false;
  for (const char* k : kNumberKeys) {
    if (isEquals(key, k)) {
      known = true;
      break;
    }
  }
  if (!value.empty() && known) {
    const char* start = value.c_str();
    char* end = nullptr;
    // strtoll reports overflow through errno but does not clear it on success, so an old ERANGE
    // would make a good number look too large.
    errno = 0;
    long long number = std::strtoll(start, &end, 10);
    // Leading digits are enough: "12abc" gives 12 and "2.500000" gives 2. "0.5" reads as 0 and
    // takes the default, as do negative numbers and text without digits. An overflow returns the
    // largest long long, which is positive, so only the errno test catches it.
    if (end != start && errno != ERANGE && number > 0) return static_cast<int64_t>(number);
  }
  for (const NumberDefault& d : kNumberDefaults) {
    if (isEquals(key, d.key)) return d.value;
  }
  // Reached by unlisted keys and by listed ones without a default, so callers must be ready for
  // -1.
  return -1;
}

bool kivConfig::getDebugLogSettings() { return debugLogEnabled_; }
std::string kivConfig::getTestEventSettings() { return cliMode_; }
// Answers false for every name; no setting is consulted.
bool kivConfig::getSendTestEventSettings(std::string) { return false; }
int64_t kivConfig::getInventoryPushIntervalSettings() { return pushInterval_; }

bool kivConfig::checkForResourceString(std::string name) {
  for (const std::string& entry : enabledResources_) {
    // An "All" anywhere in the list matches any name, including one that is no resource.
    if (isEquals(entry, name) || isEquals(entry, "All")) return true;
  }
  return false;
}

bool kivConfig::isResourceEnabled(int type) {
  // The range is checked before the name lookup. Types 4 to 6 have refresh intervals but report
  // false here, even when the list holds "All".
  if (type < 0 || type >= kEnableTypes) return false;
  return checkForResourceString(kivModuleName(type));
}

std::string kivConfig::getKIVDebugLogFileLocation() { return debugLogLocation_; }
std::string kivConfig::getKIVLogFileLocation() { return kivLogLocation_; }
std::string kivConfig::getKIVLoggingLevel() { return loggingLevel_; }
bool kivConfig::isDefaultSettingsApplied() { return defaultSettingsApplied; }
int64_t kivConfig::getDoorBellSleepInterval() { return doorBellInterval_; }
bool kivConfig::isUnhandledExceptionStackCaptureEnabled() { return captureUnhandledExceptionStack_; }
int64_t kivConfig::getUnhandledExceptionToSimulate() { return unhandledExceptionToSimulate_; }
bool kivConfig::isForwardAllMegaRAIDCriticalOrHigherEventsEnabled() {
  return forwardMegaRAIDCritical_;
}
bool kivConfig::isForwardAllSmartRAIDDegradedOrHigherEventsEnabled() {
  return forwardSmartRAIDDegraded_;
}
int64_t kivConfig::getInventoryQueryInterval() { return inventoryQueryInterval_; }
bool kivConfig::isRMStatisticsLoggingEnabled() { return logRMStatistics_; }
int64_t kivConfig::getMicrochipEventQueueIndex() { return microchipEventQueueIndex_; }
int64_t kivConfig::getHealthMonitorFlags() { return healthMonitorFlags_; }

int64_t kivConfig::getrefreshInterval(std::string name) {
  // Using find rather than the index operator keeps a query for an unknown name from adding an
  // entry to the map.
  auto it = refreshIntervals_.find(name);
  return it != refreshIntervals_.end() ? it->second : 0;
}
