#pragma once
// The platform families this system knows, by the family text of the SMBIOS system record: the one
// table of their identifiers. The text is compared whole and case-sensitively; any other text, the
// empty one included, is no family of ours.
#include <string>

enum class kivPlatformFamily { JQ, WUTA, Unknown };

struct kivPlatformFamilyRow {
  const char* id;
  kivPlatformFamily family;
};

inline constexpr kivPlatformFamilyRow kivPlatformFamilyTable[] = {
    {"1590PID09090001", kivPlatformFamily::JQ},
    {"1590PID08080101", kivPlatformFamily::WUTA},  // the two WUTA variants
    {"1590PID08080102", kivPlatformFamily::WUTA},
};

inline kivPlatformFamily kivPlatformFamilyOf(const std::string& id) {
  for (const kivPlatformFamilyRow& row : kivPlatformFamilyTable)
    if (id == row.id) return row.family;
  return kivPlatformFamily::Unknown;
}
