/*
 * Translates device state and health values to display texts and back through two arrays whose
 * positions are the enum values. Value to text is a bounds-checked index; text to value is a
 * linear search whose index is cast to the enum.
 */
#include "kivResourceStatus.h"

#include <strings.h>

#include <cstring>

// The order must follow KIV_RESOURCE_STATE: "Degraded" is at index 5, its enum value. An extra
// entry fails to compile, but a missing one leaves a null pointer that indexOfText would pass to
// strlen.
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
  return value < KIV_RESOURCE_STATE_COUNT ? kivResourceStateMap[value] : kivResourceStateMap[0];
}

const char* kivResourceHealthText(unsigned value) {
  return value < KIV_RESOURCE_HEALTH_COUNT ? kivResourceHealthMap[value] : kivResourceHealthMap[0];
}

namespace {

// Index of the entry that equals the text, ignoring case; -1 when none does. The length check keeps
// a text with an embedded NUL from matching a shorter entry.
int indexOfText(const char* const* map, size_t count, const std::string& text) {
  for (size_t i = 0; i < count; ++i)
    if (text.size() == std::strlen(map[i]) && ::strcasecmp(text.c_str(), map[i]) == 0)
      return static_cast<int>(i);
  return -1;
}

}  // namespace

bool kivResourceStateFromText(const std::string& text, KIV_RESOURCE_STATE& value) {
  int i = indexOfText(kivResourceStateMap, KIV_RESOURCE_STATE_COUNT, text);
  // An unmatched text is reported as a failure, not mapped to the unknown state.
  if (i < 0) return false;
  value = static_cast<KIV_RESOURCE_STATE>(i);
  return true;
}

bool kivResourceHealthFromText(const std::string& text, KIV_RESOURCE_HEALTH& value) {
  // "ok" matches "OK" at index 2, which becomes KIV_RESOURCE_HEALTH_OK.
  int i = indexOfText(kivResourceHealthMap, KIV_RESOURCE_HEALTH_COUNT, text);
  if (i < 0) return false;
  value = static_cast<KIV_RESOURCE_HEALTH>(i);
  return true;
}
