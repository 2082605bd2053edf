// Configuration file: one table of cases, each a small file under the scratch root, observed in a
// child process so that every case starts with the process-wide state of a fresh start.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kivConfig.h"
#include "kivTestJson.h"
#include "kivTestSupport.h"
#include "platformCheck.h"

namespace {

using kivtest::parseJson;

// snapshot and refreshAll both walk this list, so the observed and the expected refresh objects
// carry the same seven keys. A name used on one side alone would make each comparison fail.
const char* const kNames[] = {"FibreChannelDevices", "StorageControllers", "NVMeControllers",
                              "HostOSInfo",          "EthernetDevices",    "GPUDevices",
                              "InfiniBandDevices"};

// Every answer of a configuration, as one JSON object.
Json::Value snapshot(kivConfig& c) {
  // The member names set here are the vocabulary of the changes texts in kCases, and builtIn sets
  // the same names. A getter added here also needs a value in builtIn, otherwise each case fails
  // on the extra member.
  Json::Value s;
  // This answer is static and speaks for the process, not for c. It describes c because observe
  // loads a single configuration in the child before asking.
  s["defaults"] = kivConfig::isDefaultSettingsApplied();
  s["level"] = c.getKIVLoggingLevel();
  s["debug"] = c.getDebugLogSettings();
  s["cli"] = c.getTestEventSettings();
  // The cast keeps 64 bits and picks one of JsonCpp's integer constructors without ambiguity. One
  // case expects 9223372036854775807 to come back unharmed, which a narrower type would lose.
  s["push"] = Json::Int64(c.getInventoryPushIntervalSettings());
  s["log"] = c.getKIVLogFileLocation();
  s["debugLog"] = c.getKIVDebugLogFileLocation();
  s["doorbell"] = Json::Int64(c.getDoorBellSleepInterval());
  s["query"] = Json::Int64(c.getInventoryQueryInterval());
  s["capture"] = c.isUnhandledExceptionStackCaptureEnabled();
  s["simulate"] = Json::Int64(c.getUnhandledExceptionToSimulate());
  s["megaraid"] = c.isForwardAllMegaRAIDCriticalOrHigherEventsEnabled();
  s["smartraid"] = c.isForwardAllSmartRAIDDegradedOrHigherEventsEnabled();
  s["stats"] = c.isRMStatisticsLoggingEnabled();
  s["microchip"] = Json::Int64(c.getMicrochipEventQueueIndex());
  s["health"] = Json::Int64(c.getHealthMonitorFlags());
  // No case lists sendTest among its changes, so the baseline false is expected throughout the
  // table.
  s["sendTest"] = c.getSendTestEventSettings("HostOSInfo");
  Json::Value refresh(Json::objectValue);
  for (const char* n : kNames) refresh[n] = Json::Int64(c.getrefreshInterval(n));
  s["refresh"] = refresh;
  Json::Value enabled(Json::arrayValue);
  // The position in the array is not the type number: index 0 holds type -1, index 1 type 0, and
  // so on up to index 7 for type 6, then index 8 for type 100. The values -1 and 100 probe both
  // sides of the range and must answer false.
  for (int type : {-1, 0, 1, 2, 3, 4, 5, 6, 100}) enabled.append(c.isResourceEnabled(type));
  s["enabled"] = enabled;
  return s;
}

// Gives one interval to each listed name, which is how both baselines look: 30 seconds when built
// in, 3600 from a usable file.
Json::Value refreshAll(int64_t seconds) {
  Json::Value r(Json::objectValue);
  for (const char* n : kNames) r[n] = Json::Int64(seconds);
  return r;
}

// Builds the array in the order in which snapshot asks. The four arguments stand for types 0 to 3,
// in the order fc, host, storage, net. Host alone therefore gives true at index 2, the pattern
// that the cases written as literal arrays use for HostOSInfo.
Json::Value enabledTypes(bool fc, bool host, bool storage, bool net) {
  Json::Value e(Json::arrayValue);
  // The leading false answers type -1, and the last four answer types 4, 5, 6 and 100. They are
  // fixed because no setting in the table turns those types on, not even a list that says All.
  for (bool b : {false, fc, host, storage, net, false, false, false, false}) e.append(b);
  return e;
}

// Built-in defaults, as an unusable file gives them.
Json::Value builtIn() {
  // Must hold each member that snapshot writes, with the same JSON type, because the two are
  // compared as whole objects. Plain int literals suit this, since the parser also stores such
  // numbers as signed integers.
  Json::Value s;
  s["defaults"] = true;
  s["level"] = "Warning";
  s["debug"] = false;
  s["cli"] = "test";
  s["push"] = 1440;
  s["log"] = "syslog";
  s["debugLog"] = "syslog";
  s["doorbell"] = 10;
  s["query"] = 10;
  s["capture"] = false;
  s["simulate"] = 0;
  s["megaraid"] = false;
  s["smartraid"] = false;
  s["stats"] = false;
  s["microchip"] = 0;
  s["health"] = 0;
  s["sendTest"] = false;
  s["refresh"] = refreshAll(30);
  s["enabled"] = enabledTypes(true, true, true, true);
  return s;
}

// What a usable file without any valid key gives: it differs in the intervals and the fault.
Json::Value fileDefaults() {
  // Starting from builtIn states the shared answers once, so a change there reaches both
  // baselines.
  Json::Value s = builtIn();
  s["defaults"] = false;
  s["refresh"] = refreshAll(3600);
  // A usable file without a valid fault number answers -1, while an unusable one answers 0. The
  // case that writes 0 for this key also expects -1, so a 0 in the file counts as no valid value.
  s["simulate"] = -1;
  return s;
}

// The expected snapshot is the baseline chosen by usable, overlaid with changes. For "push 60"
// that is fileDefaults with push replaced by 60. An empty changes object means that the file's
// value was refused or had no effect.
struct Case {
  // Also becomes the name of the scratch file, and the table shares one root. Names must stay
  // distinct after fileName has replaced their punctuation, or the case without a file could find
  // one left by an earlier case.
  const char* name;
  const char* content;  // nullptr: no file at all
  bool usable;          // baseline: file defaults when usable, built-in defaults otherwise
  const char* changes;  // JSON object of answers that differ from the baseline
};

// Two members make a file usable; "x" is the filler member where a case tests one key alone.
const Case kCases[] = {
    {"no file", nullptr, false, "{}"},
    {"empty file", "", false, "{}"},
    {"not JSON", "{\"LoggingLevel\": ", false, "{}"},
    {"one member only", "{\"LoggingLevel\": \"Error\"}", false, "{}"},
    {"array of members", "[{\"LoggingLevel\": \"Error\"}, 2, 3]", false, "{}"},
    {"top-level text", "\"LoggingLevel\"", false, "{}"},
    {"two unknown members", "{\"a\": 1, \"b\": 2}", true, "{}"},
    {"comment before the object", "// site settings\n{\"x\": 1, \"LoggingLevel\": \"Info\"}", true,
     "{\"level\": \"Info\"}"},
    {"block comment and trailing text",
     "/* a */ {\"x\": 1, \"LoggingLevel\": \"Error\"} trailing words", true,
     "{\"level\": \"Error\"}"},
    {"member named twice keeps the last",
     "{\"x\": 1, \"LoggingLevel\": \"Error\", \"LoggingLevel\": \"Info\"}", true,
     "{\"level\": \"Info\"}"},
    {"a member named twice counts once", "{\"LoggingLevel\": \"Error\", \"LoggingLevel\": \"Info\"}",
     false, "{}"},
    {"key names are case-sensitive", "{\"x\": 1, \"logginglevel\": \"Error\"}", true, "{}"},
    // Text rule.
    {"level lower case kept as written", "{\"x\": 1, \"LoggingLevel\": \"error\"}", true,
     "{\"level\": \"error\"}"},
    {"level Debug refused", "{\"x\": 1, \"LoggingLevel\": \"Debug\"}", true, "{}"},
    {"level as number refused", "{\"x\": 1, \"LoggingLevel\": 4}", true, "{}"},
    {"CliMode inject in capitals", "{\"x\": 1, \"CliMode\": \"INJECT\"}", true,
     "{\"cli\": \"INJECT\"}"},
    {"CliMode unknown", "{\"x\": 1, \"CliMode\": \"debug\"}", true, "{}"},
    // Switch rule.
    {"switch JSON true", "{\"x\": 1, \"EnableDebugLog\": true}", true, "{\"debug\": true}"},
    {"switch string TRUE", "{\"x\": 1, \"EnableDebugLog\": \"TRUE\"}", true, "{\"debug\": true}"},
    {"switch 1 refused", "{\"x\": 1, \"EnableDebugLog\": 1}", true, "{}"},
    {"switch yes refused", "{\"x\": 1, \"EnableDebugLog\": \"yes\"}", true, "{}"},
    {"all switches on",
     "{\"CaptureUnhandledExceptionStack\": true, \"ForwardAllMegaRAIDCriticalOrHigherEvents\": "
     "\"true\", \"ForwardAllSmartRAIDDegradedOrHigherEvents\": true, "
     "\"LogResourceManagerStatistics\": \"True\"}",
     true, "{\"capture\": true, \"megaraid\": true, \"smartraid\": true, \"stats\": true}"},
    // Number rule.
    {"push 60", "{\"x\": 1, \"PushInventoryFrequencyInMinutes\": 60}", true, "{\"push\": 60}"},
    {"push string 60", "{\"x\": 1, \"PushInventoryFrequencyInMinutes\": \"60\"}", true,
     "{\"push\": 60}"},
    {"push 60 then letters", "{\"x\": 1, \"PushInventoryFrequencyInMinutes\": \"60min\"}", true,
     "{\"push\": 60}"},
    {"push leading blanks and sign", "{\"x\": 1, \"PushInventoryFrequencyInMinutes\": \" +60\"}",
     true, "{\"push\": 60}"},
    {"push fraction reads its integer part",
     "{\"x\": 1, \"PushInventoryFrequencyInMinutes\": 2.5}", true, "{\"push\": 2}"},
    {"push 0", "{\"x\": 1, \"PushInventoryFrequencyInMinutes\": 0}", true, "{}"},
    {"push -5", "{\"x\": 1, \"PushInventoryFrequencyInMinutes\": -5}", true, "{}"},
    {"push empty", "{\"x\": 1, \"PushInventoryFrequencyInMinutes\": \"\"}", true, "{}"},
    {"push letters", "{\"x\": 1, \"PushInventoryFrequencyInMinutes\": \"often\"}", true, "{}"},
    {"push hexadecimal", "{\"x\": 1, \"PushInventoryFrequencyInMinutes\": \"0x10\"}", true, "{}"},
    {"push 25-digit number",
     "{\"x\": 1, \"PushInventoryFrequencyInMinutes\": 1234567890123456789012345}", true, "{}"},
    {"push 25-digit string",
     "{\"x\": 1, \"PushInventoryFrequencyInMinutes\": \"1234567890123456789012345\"}", true, "{}"},
    {"push largest 64-bit", "{\"x\": 1, \"PushInventoryFrequencyInMinutes\": 9223372036854775807}",
     true, "{\"push\": 9223372036854775807}"},
    {"push above 64-bit", "{\"x\": 1, \"PushInventoryFrequencyInMinutes\": 9223372036854775808}",
     true, "{}"},
    {"door bell and query intervals",
     "{\"IPMIDoorBellMonitorInterval\": 3, \"InventoryQueryIntervalInSeconds\": \"1\"}", true,
     "{\"doorbell\": 3, \"query\": 1}"},
    {"door bell and query invalid",
     "{\"IPMIDoorBellMonitorInterval\": 0, \"InventoryQueryIntervalInSeconds\": \"x\"}", true, "{}"},
    {"microchip 0", "{\"x\": 1, \"MicrochipEventQueueIndex\": 0}", true, "{}"},
    {"microchip negative", "{\"x\": 1, \"MicrochipEventQueueIndex\": -3}", true, "{}"},
    {"microchip and health flags", "{\"MicrochipEventQueueIndex\": 7, \"HealthMonitorFlags\": 5}",
     true, "{\"microchip\": 7, \"health\": 5}"},
    {"fault to simulate 11", "{\"x\": 1, \"SimulateUnhandledException\": 11}", true,
     "{\"simulate\": 11}"},
    {"fault to simulate 0", "{\"x\": 1, \"SimulateUnhandledException\": 0}", true, "{}"},
    // Location rule.
    {"log locations as written",
     "{\"KIVLogLocation\": \"/scratch/log/kiv.log\", \"DebugLogLocation\": \"SysLog\"}", true,
     "{\"log\": \"/scratch/log/kiv.log\", \"debugLog\": \"SysLog\"}"},
    {"log locations empty", "{\"KIVLogLocation\": \"\", \"DebugLogLocation\": null}", true, "{}"},
    {"log location number", "{\"x\": 1, \"KIVLogLocation\": 5}", true, "{\"log\": \"5\"}"},
    // Refresh rule.
    {"refresh Global 45 rules all",
     "{\"x\": 1, \"CacheRefreshInSeconds\": {\"Global\": 45, \"StorageControllers\": 120}}", true,
     "{\"refresh\": {\"FibreChannelDevices\": 45, \"StorageControllers\": 45, "
     "\"NVMeControllers\": 45, \"HostOSInfo\": 45, \"EthernetDevices\": 45, \"GPUDevices\": 45, "
     "\"InfiniBandDevices\": 45}}"},
    {"refresh Global letters",
     "{\"x\": 1, \"CacheRefreshInSeconds\": {\"Global\": \"soon\", \"StorageControllers\": 120}}",
     true, "{}"},
    {"refresh Global empty, one member",
     "{\"x\": 1, \"CacheRefreshInSeconds\": {\"Global\": \"\", \"StorageControllers\": 120, "
     "\"EthernetDevices\": 0, \"Bogus\": 7}}",
     true, "{\"refresh\": {\"StorageControllers\": 120}}"},
    {"refresh not an object", "{\"x\": 1, \"CacheRefreshInSeconds\": 45}", true, "{}"},
    // List rule.
    {"resources empty array", "{\"x\": 1, \"EnableResources\": []}", true, "{}"},
    {"resources not an array", "{\"x\": 1, \"EnableResources\": \"HostOSInfo\"}", true, "{}"},
    {"resources start empty", "{\"x\": 1, \"EnableResources\": [\"\", \"HostOSInfo\"]}", true,
     "{}"},
    {"resources all in any case", "{\"x\": 1, \"EnableResources\": [\"aLL\"]}", true, "{}"},
    {"resources stop at the empty entry",
     "{\"x\": 1, \"EnableResources\": [\"HostOSInfo\", \"\", \"StorageControllers\"]}", true,
     "{\"enabled\": [false, false, true, false, false, false, false, false, false]}"},
    {"resources stop at a non-text entry",
     "{\"x\": 1, \"EnableResources\": [\"ethernetdevices\", {}, \"StorageControllers\"]}", true,
     "{\"enabled\": [false, false, false, false, true, false, false, false, false]}"},
    {"resources All after the first",
     "{\"x\": 1, \"EnableResources\": [\"HostOSInfo\", \"ALL\"]}", true, "{}"},
    {"resources unknown name", "{\"x\": 1, \"EnableResources\": [\"GPUDevices\", \"Disks\"]}",
     true, "{\"enabled\": [false, false, false, false, false, false, false, false, false]}"},
};

// The text is well formed and has two members, x and deep, so the depth alone can make it
// unusable. JsonCpp's default limit is 1000 nested levels, and 1100 brackets plus the outer object
// go past it.
std::string deepNesting() {
  std::string s = "{\"x\": 1, \"deep\": ";
  for (int i = 0; i < 1100; ++i) s += '[';
  for (int i = 0; i < 1100; ++i) s += ']';
  return s + "}";
}

// Observes a configuration loaded from `content` in a child; returns its snapshot.
Json::Value observe(const kivtest::ScratchRoot& root, const std::string& name, const char* content) {
  std::string path = root.path("/cases/" + name + ".conf");
  // Without content nothing is written, so the constructor gets a path where no file exists. An
  // empty string still writes a file, which keeps "no file" and "empty file" apart.
  if (content != nullptr) kivtest::writeFile(path, content);
  // The child sends its snapshot back as text on standard output. Anything else printed in the
  // child would mix with the JSON that parseJson receives.
  kivtest::RunResult r = kivtest::runInChild([&path] {
    kivConfig config(path);
    Json::StreamWriterBuilder w;
    std::string text = Json::writeString(w, snapshot(config));
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  });
  // An EXPECT is used because the ASSERT macros return without a value and do not compile in a
  // function that returns one. After a failed child the output is still parsed, so the comparison
  // in the caller may fail as well.
  EXPECT_EQ(r.status, 0) << r.output;
  return parseJson(r.output);
}

// Turns a case name into a plain file name. "push -5" becomes "push__5", since the blank and the
// minus sign each turn into an underscore and the length stays the same.
std::string fileName(const char* caseName) {
  std::string s(caseName);
  // The cast to unsigned char is needed because std::isalnum is undefined for negative values,
  // which a plain char can hold.
  for (char& c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return s;
}

// The checks are EXPECTs, so one failing case does not stop the rest, and the trace names the case
// that failed.
TEST(KivConfig, TableOfFiles) {
  kivtest::ScratchRoot root;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh baseline is built for each case, so changes overlaid for one case cannot reach the
    // next.
    Json::Value expected = c.usable ? fileDefaults() : builtIn();
    Json::Value changes = parseJson(c.changes);
    for (const std::string& key : changes.getMemberNames()) {
      // Objects are merged one level deep, while other values, arrays included, replace the
      // baseline. A change of {"refresh": {"StorageControllers": 120}} sets that one interval and
      // leaves the other six at 3600.
      if (changes[key].isObject()) {
        for (const std::string& sub : changes[key].getMemberNames())
          expected[key][sub] = changes[key][sub];
      } else {
        expected[key] = changes[key];
      }
    }
    // Whole objects are compared, so a case also fails when its key disturbs an answer that it
    // does not mention.
    EXPECT_EQ(observe(root, fileName(c.name), c.content), expected);
  }
}

// builtIn rather than fileDefaults is expected: a text that is too deep counts as a file that
// could not be read, even though its x member comes before the deep one.
TEST(KivConfig, NestingBeyondTheReaderLimitIsUnusable) {
  kivtest::ScratchRoot root;
  std::string deep = deepNesting();
  EXPECT_EQ(observe(root, "deep", deep.c_str()), builtIn());
}

TEST(KivConfig, InstanceReadsTheInstallDirectoryFileOnce) {
  kivtest::ScratchRoot root;
  // Two members are needed here, since a file with a single member is unusable. The values differ
  // from both baselines, so reading them back proves that this file was used.
  root.write("/opt/orxkiv/vital/kiv.conf",
             "{\"LoggingLevel\": \"Info\", \"CacheRefreshInSeconds\": {\"Global\": 5}}");
  // The single instance lives as long as its process, so it is created in a child and cannot leak
  // into other tests. Each failed check returns its own number, which the parent shows as the
  // status.
  kivtest::RunResult r = kivtest::runInChild([&root] {
    kivConfig* first = kivConfig::getInstance();
    // The null test comes first so that a missing instance ends as status 2 and not as a crash.
    if (first == nullptr || first->getKIVLoggingLevel() != "Info") return 2;
    if (first->getrefreshInterval("EthernetDevices") != 5) return 3;
    if (kivConfig::isDefaultSettingsApplied()) return 4;
    // A changed file is not seen by the running process.
    kivtest::writeFile(root.path("/opt/orxkiv/vital/kiv.conf"), "{}");
    // The new content {} has no members and is unusable. A second load would therefore change the
    // level from Info to Warning, and the unchanged level proves that the file was not read again.
    if (kivConfig::getInstance() != first || first->getKIVLoggingLevel() != "Info") return 5;
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.output;
}

TEST(KivConfig, RulesUnderOtherKeys) {
  kivtest::ScratchRoot root;
  // In a child too: loading sets the process-wide default flag that the other children inherit.
  auto r = kivtest::runInChild([&root] {
    // The checks of intervals below depend on this start: 30 seconds is the built-in value.
    kivConfig c(root.path("/none/kiv.conf"));  // no file: built-in defaults
    int failures = 0;
    // Counts a failure and carries on, so one run reports each broken rule. The count becomes the
    // exit status, and the printed names reach the parent through r.output.
    auto check = [&failures](bool ok, const char* what) {
      if (!ok) {
        std::printf("failed: %s\n", what);
        ++failures;
      }
    };
    check(c.validateNumerical("60", "NoSuchKey") == -1, "number under an unknown key");
    // The result 60, and not the -1 of an unknown key, shows that the key was recognised whatever
    // its case. Member names in a file are matched exactly, as the table's logginglevel case
    // shows.
    check(c.validateNumerical("60", "zvkcachesendinterval") == 60, "number key in other case");
    check(c.validateNumerical("", "TelemetrySchemaOption") == -1, "telemetry key default");
    // The value for refused input depends on the key: this one falls back to 0, where an unknown
    // key or the telemetry key gives -1.
    check(c.validateNumerical("-1", "HealthMonitorFlags") == 0, "health flags default");
    // Info is a valid level, yet it is refused here with an empty text because the key selects the
    // set of allowed words.
    check(c.validateString("Info", "KIVLogLocation").empty(), "text under another key");
    check(!c.validateBool("true", "NoSuchSwitch"), "switch under an unknown key");
    check(c.validateBool("true", "EnableTelemetryDoorBell"), "telemetry switch key");
    check(c.isEquals("", ""), "two empty texts");
    check(c.isEquals("StorageControllers", "storagecontrollers"), "case-blind equality");
    check(!c.isEquals("Storage", "StorageControllers"), "prefix is not equal");
    // Interval names are matched exactly, unlike isEquals above, and a name without a match gives
    // 0. Global is a setting for the other names and has no interval of its own.
    check(c.getrefreshInterval("storagecontrollers") == 0, "interval name in other case");
    check(c.getrefreshInterval("Global") == 0, "interval of Global");
    check(c.getrefreshInterval("StorageControllers") == 30, "built-in interval");
    // This must stay after the check for 30, because it changes the intervals. A 0 is not accepted
    // as an interval: the result is 3600, and the earlier 30 is not kept.
    c.setCommonCacheRefreshInterval("0");
    check(c.getrefreshInterval("HostOSInfo") == 3600, "common interval 0");
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.output;
}

}  // namespace
