// Platform family and GeoID map of kivUtils.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kivCPtr.h"
#include "kivLogFormat.h"
#include "kivPlatformFamily.h"
#include "kivSmbios.h"
#include "kivUtils.h"

// Maps PCI addresses to GeoID texts taken from SMBIOS slot and onboard device records, and answers
// lookups with the whole GeoID or its split parts. initializeSMBIOS has to succeed first, because
// both the platform family and the map are read only when smbiosVmwareInit is set. initGeoIDMap
// then fills the map and closes the table, after which getGeoIDStr and getGeoIDInfo work from
// memory. The family decides how a designation is cut and which expression splits a GeoID; it and
// the compiled expression are each made once, under their own mutex.
bool kivUtils::smbiosVmwareInit = false;
std::string kivUtils::platformFamily;
std::atomic<bool> kivUtils::platformFamilyCached{false};
std::mutex kivUtils::platformFamilyMutex;
// Keys are the texts pciKey writes, such as "0000:3b:14.3", and lookups compare them exactly: an
// address in upper case or without its segment is not found.
std::map<std::string, std::string> kivUtils::geoIDMap;
std::string kivUtils::geoIDSplitExpression;
// Holds a usable expression only while geoIDSplitRegexCompiled is true; test that flag before
// passing it to regexec.
regex_t kivUtils::geoIDSplitExp;
std::atomic<bool> kivUtils::geoIDSplitRegexCompiled{false};
std::mutex kivUtils::geoIDSplitMutex;

namespace {

constexpr const char* kTag = "KIV_UTILS";
constexpr const char* kNotAvailable = "NotAvailable";
// Four groups: "r101u05p1i02" splits into 101, 05, 1 and 02.
constexpr const char* kJQSplit = "^r([0-9]{3})u([0-9]{2})p([0-9])i([0-9]{2})$";
// Three groups: "r101i05s02" splits into 101, 05 and 02. A full match is 10 characters long, the
// length initGeoIDMap keeps of an onboard designation.
constexpr const char* kWUTASplit = "^r([0-9]{3})i([0-9]{2})s([0-9]{2})$";
// Not anchored, since the GeoID may sit inside a longer designation; the \b on each side rejects
// one that is glued to other letters, digits or underscores.
constexpr const char* kDesignationGeoID = "\\b(r[0-9]{3}u[0-9]{2}p[0-9]i[0-9]{2})\\b";

// The system logs these texts with fixed line numbers.
__attribute__((format(printf, 2, 3))) void logDebug(int line, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  kivlog::vwrite(kivlog::Level::Debug, kTag, line, fmt, args);
  va_end(args);
}

__attribute__((format(printf, 2, 3))) void logWarning(int line, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  kivlog::vwrite(kivlog::Level::Warning, kTag, line, fmt, args);
  va_end(args);
}

std::string regexError(int code, const regex_t* expression) {
  char text[256];
  regerror(code, expression, text, sizeof text);
  return text;
}

bool isWUTA(const std::string& family) {
  return kivPlatformFamilyOf(family) == kivPlatformFamily::WUTA;
}

// The WUTA designations carry the GeoID after their first blank.
std::string afterFirstBlank(const std::string& designation) {
  // Without a blank the whole designation is kept; if the only blank is the last character the
  // result is empty.
  size_t blank = designation.find(' ');
  return blank == std::string::npos ? designation : designation.substr(blank + 1);
}

std::string pciKey(uint16_t segment, uint8_t bus, uint8_t devFunc, bool* ok) {
  char key[256];
  // devFunc packs the device in its upper five bits and the function in its lower three: 0xA3
  // gives device 14 (hex) and function 3. snprintf returns the length it needed, so a result of
  // sizeof key or more means the text was cut.
  int n = std::snprintf(key, sizeof key, "%04x:%02x:%02x.%x", segment, bus, devFunc >> 3,
                        devFunc & 7);
  *ok = n > 0 && static_cast<size_t>(n) < sizeof key;
  return *ok ? std::string(key) : std::string();
}

}  // namespace

void kivUtils::initializeSMBIOS() {
  if (SmBiosInit() == 0) {
    smbiosVmwareInit = true;
    logDebug(1039, "SMBIOS table initiated");
  } else {
    // Copied before logging, which may itself change errno.
    int error = errno;
    logDebug(1043, "Error starting SMBIOS table, Error : %d , Reason : %s", error,
             std::strerror(error));
  }
}

std::string kivUtils::getPlatformFamily() {
  // Checked without the lock first, then again under it, so that one thread reads the table while
  // the others wait. The flag is set after the text is written, so a caller that sees true reads a
  // finished text.
  if (platformFamilyCached.load()) return platformFamily;
  std::lock_guard<std::mutex> guard(platformFamilyMutex);
  if (platformFamilyCached.load()) return platformFamily;
  setPlatformFamily();
  // Cached whatever was read, the empty text too: the table is not read for it again.
  platformFamilyCached.store(true, std::memory_order_seq_cst);
  return platformFamily;
}

// getPlatformFamily calls this with platformFamilyMutex held, so calling getPlatformFamily from
// here would deadlock. Each early or failed path leaves the family empty.
void kivUtils::setPlatformFamily() {
  platformFamily = "";
  if (!smbiosVmwareInit) {
    logWarning(1092, "SMBIOS could not be initialized hence geoId will not be populated");
    return;
  }
  void* records = nullptr;
  int count = 0;
  if (getSmbiosRecordsByType(KIV_SMBIOS_TYPE_SYSTEM_INFO, &records, &count) != 0)
    logDebug(1115, "Could not detect the platform family of this system");
  kivCPtr<DmiSystemInfo> systems(static_cast<DmiSystemInfo*>(records));
  // Only the first system record counts; a null pointer or a count of zero keeps the empty family.
  if (systems && count >= 1) {
    platformFamily = systems.get()[0].family;
    logDebug(1128, "platformFamily is %s", platformFamily.c_str());
  }
}

void kivUtils::initGeoIDMap() {
  void* slots = nullptr;
  int slotCount = 0;
  void* devices = nullptr;
  int deviceCount = 0;
  if (!smbiosVmwareInit) {
    logWarning(1190, "Unable to fetch SMBIOS record, so could not populate GeoID values");
  } else {
    if (getSmbiosRecordsByType(KIV_SMBIOS_TYPE_SYSTEM_SLOT, &slots, &slotCount) != 0)
      logDebug(1179, "Unable to fetch smbios type 9 record");
    if (getSmbiosRecordsByType(KIV_SMBIOS_TYPE_ONBOARD_DEVICE_EX, &devices, &deviceCount) != 0)
      logDebug(1185, "Unable to fetch smbios type 41 record");
  }

  const kivCPtr<DmiSystemSlot> slot(static_cast<DmiSystemSlot*>(slots));
  for (int i = 0; slot && i < slotCount; ++i) {
    const DmiSystemSlot& r = slot.get()[i];
    logDebug(1321, "designation: %s, segmentGroupNum: 0x%x, busNum: 0x%x, evFuncNum: 0x%x",
             r.designation, r.segmentGroupNum, r.busNum, r.devFuncNum);
    bool ok = false;
    std::string key = pciKey(r.segmentGroupNum, r.busNum, r.devFuncNum, &ok);
    if (!ok) {
      logWarning(1352, "Encountered incorrect parsing of BDF characters");
      continue;
    }
    std::string designation = r.designation;
    // A designation without a recognisable GeoID is still stored, as an empty text, so getGeoIDStr
    // then returns that and not "NotAvailable". A later record with the same key replaces the
    // earlier one.
    geoIDMap[key] = isWUTA(getPlatformFamily()) ? afterFirstBlank(designation)
                                                : getGeoIDFromDesignation(designation);
  }

  const kivCPtr<DmiOnboardDevicesEx> device(static_cast<DmiOnboardDevicesEx*>(devices));
  for (int i = 0; device && i < deviceCount; ++i) {
    const DmiOnboardDevicesEx& r = device.get()[i];
    logDebug(1368, "designation: %s, segmentGroupNum: 0x%x, busNum: 0x%x, evFuncNum: 0x%x",
             r.referenceDesignation, r.segmentGroupNum, r.busNum, r.devFuncNum & 7);
    bool ok = false;
    std::string key = pciKey(r.segmentGroupNum, r.busNum, r.devFuncNum, &ok);
    if (!ok) {
      logWarning(1398, "Encountered incorrect parsing of BDF characters");
      continue;
    }
    std::string designation = r.referenceDesignation;
    // Onboard devices come after the slots and win on an equal address. The cut drops what follows
    // the GeoID: "NIC r101i05s02 A" becomes "r101i05s02".
    geoIDMap[key] = isWUTA(getPlatformFamily()) ? afterFirstBlank(designation).substr(0, 10)
                                                : getGeoIDFromDesignation(designation);
  }

  // Must stay after both loops: their first getPlatformFamily call may still need the open table.
  if (smbiosVmwareInit) SmBiosDeinit();
  printGeoIDMap();
}

// Returns the leftmost match, so "Slot 3 r101u05p1i02 x16" gives "r101u05p1i02"; no match gives
// the empty text.
std::string kivUtils::getGeoIDFromDesignation(std::string designation) {
  regex_t expression;
  int rc = regcomp(&expression, kDesignationGeoID, REG_EXTENDED);
  if (rc != 0) {
    logWarning(945, "Error Compiling Regex, Return Value: %d, Error Info: %s", rc,
               regexError(rc, &expression).c_str());
    regfree(&expression);
    return std::string();
  }
  std::string result;
  regmatch_t match[1];
  rc = regexec(&expression, designation.c_str(), 1, match, 0);
  if (rc != 0)
    logDebug(965, "Error detecting GeoId : %s", regexError(rc, &expression).c_str());
  else if (match[0].rm_so >= 0)
    result = designation.substr(static_cast<size_t>(match[0].rm_so),
                                static_cast<size_t>(match[0].rm_eo - match[0].rm_so));
  regfree(&expression);
  return result;
}

std::string kivUtils::getGeoIDStr(std::string pciAddress) {
  // find, unlike operator[], adds no empty entry for an unknown address.
  auto it = geoIDMap.find(pciAddress);
  return it == geoIDMap.end() ? std::string(kNotAvailable) : it->second;
}

// Yields four parts for the JQ family and three for WUTA, in the order they stand in the GeoID;
// whatever fails on the way gives an empty vector.
std::vector<std::string> kivUtils::getGeoIDInfo(std::string pciAddress) {
  std::vector<std::string> parts;
  std::string geoID = getGeoIDStr(pciAddress);
  if (geoID == kNotAvailable) {
    logDebug(1948, "GeoID not available for PCI address [%s].", pciAddress.c_str());
    return parts;
  }
  if (!geoIDSplitRegexCompiled.load()) {
    std::lock_guard<std::mutex> guard(geoIDSplitMutex);
    if (!geoIDSplitRegexCompiled.load()) {
      // Takes platformFamilyMutex while geoIDSplitMutex is held; code holding the family mutex
      // must therefore not ask for the split mutex.
      const kivPlatformFamily family = kivPlatformFamilyOf(getPlatformFamily());
      const char* chosen = nullptr;
      if (family == kivPlatformFamily::JQ)
        chosen = kJQSplit;
      else if (family == kivPlatformFamily::WUTA)
        chosen = kWUTASplit;
      if (chosen == nullptr) {
        // Nothing is remembered: the next call tries again.
        logWarning(1981, "Failed to decode GeoID [%s]: Unknown or unsupported platform type.",
                   geoID.c_str());
        return parts;
      }
      geoIDSplitExpression = chosen;
      int rc = regcomp(&geoIDSplitExp, geoIDSplitExpression.c_str(), REG_EXTENDED);
      if (rc != 0) {
        logWarning(1998, "Error compiling regex [%s]: [%d] - [%s]", geoIDSplitExpression.c_str(),
                   rc, regexError(rc, &geoIDSplitExp).c_str());
        return parts;
      }
      // Set last, so a thread that skips the mutex finds a fully compiled expression; after a
      // failed compile it stays false and the next call tries again.
      geoIDSplitRegexCompiled.store(true, std::memory_order_seq_cst);
    }
  }
  regmatch_t match[5];
  for (auto& m : match) m.rm_so = m.rm_eo = -1;
  int rc = regexec(&geoIDSplitExp, geoID.c_str(), 5, match, 0);
  if (rc != 0) {
    logDebug(2029, "Error decoding GeoID [%s]: [%d] - [%s]", geoID.c_str(), rc,
             regexError(rc, &geoIDSplitExp).c_str());
    return parts;
  }
  for (int group = 1; group <= 4; ++group) {
    // The WUTA expression has no fourth group, so match[4] stays at -1 and the loop ends with
    // three parts.
    if (match[group].rm_so < 0) break;
    parts.push_back(geoID.substr(static_cast<size_t>(match[group].rm_so),
                                 static_cast<size_t>(match[group].rm_eo - match[group].rm_so)));
  }
  return parts;
}

void kivUtils::printGeoIDMap() {
  logDebug(913, "-----Printing GEoID PCIe location map-----");
  for (const auto& entry : geoIDMap)
    logDebug(917, "%s       %s", entry.first.c_str(), entry.second.c_str());
}
