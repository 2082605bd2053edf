/*
 * Turns resource states and health values into display text and back, using two tables indexed by
 * the enum value. A number outside its table reads as "Unknown". Text is compared as a whole,
 * ignoring case, and since both directions share the tables, each text leads back to its own
 * value.
 */
#include "kivResourceStatus.h"

#include <strings.h>

#include <cstring>

// The position is the value, so the order must follow the enum; inserting a text in the middle
// shifts the meaning of those after it.
const char* const kivResourceStateMap[KIV_RESOURCE_STATE_COUNT] = {
    "Unknown",          "Bypassed",     "Cancel",         "Cancel/Recovery",
    "Created",          "Degraded",     "Deleted",        "Deleted/Recovery",
    "Diagnostic mode",  "Down",         "Error",          "Failed",
    "Linkdown",         "Loopback",     "Offline",        "Online",
    "Optimal",          "Other",        "Partially degraded", "Predictive failure",
    "Rebuild",          "Recovering",   "Recovery",       "Running",
    "Unconfigured bad",
};

const char* const kivResourceHealthMap[KIV_RESOURCE_HEALTH_COUNT] = {
    "Unknown", "Critical", "OK", "Warning",
};

const char* kivResourceStateText(unsigned value) {
  // The parameter is unsigned, so a negative value arrives as a large one and the single
  // comparison covers both ends.
  return value < KIV_RESOURCE_STATE_COUNT ? kivResourceStateMap[value] : kivResourceStateMap[0];
}

const char* kivResourceHealthText(unsigned value) {
  return value < KIV_RESOURCE_HEALTH_COUNT ? kivResourceHealthMap[value] : kivResourceHealthMap[0];
}

bool kivResourceStateFromText(const std::string& text, KIV_RESOURCE_STATE& value) {
  for (size_t i = 0; i < KIV_RESOURCE_STATE_COUNT; ++i) {
    // strcasecmp stops at the first zero byte. The length check rejects a string that has more
    // characters behind one.
    if (text.size() == std::strlen(kivResourceStateMap[i]) &&
        ::strcasecmp(text.c_str(), kivResourceStateMap[i]) == 0) {
      value = static_cast<KIV_RESOURCE_STATE>(i);
      return true;
    }
  }
  // An unknown text leaves `value` untouched, unlike the text "Unknown", which succeeds with 0.
  return false;
}

bool kivResourceHealthFromText(const std::string& text, KIV_RESOURCE_HEALTH& value) {
  for (size_t i = 0; i < KIV_RESOURCE_HEALTH_COUNT; ++i) {
    if (text.size() == std::strlen(kivResourceHealthMap[i]) &&
        ::strcasecmp(text.c_str(), kivResourceHealthMap[i]) == 0) {
      value = static_cast<KIV_RESOURCE_HEALTH>(i);
      return true;
    }
  }
  return false;
}
