#pragma once
// State and health of every inventoried device (storage, Fibre Channel, network), each stored in one
// byte, with the display texts that JSON "Status" objects and event data carry.
#include <cstddef>
#include <cstdint>
#include <string>

enum KIV_RESOURCE_STATE : uint8_t {
  KIV_RESOURCE_STATE_UNKNOWN = 0,
  KIV_RESOURCE_STATE_BYPASSED = 1,
  KIV_RESOURCE_STATE_CANCEL = 2,
  KIV_RESOURCE_STATE_CANCEL_RECOVERY = 3,
  KIV_RESOURCE_STATE_CREATED = 4,
  KIV_RESOURCE_STATE_DEGRADED = 5,
  KIV_RESOURCE_STATE_DELETED = 6,
  KIV_RESOURCE_STATE_DELETED_RECOVERY = 7,
  KIV_RESOURCE_STATE_DIAGNOSTIC_MODE = 8,
  KIV_RESOURCE_STATE_DOWN = 9,
  KIV_RESOURCE_STATE_ERROR = 10,
  KIV_RESOURCE_STATE_FAILED = 11,
  KIV_RESOURCE_STATE_LINKDOWN = 12,
  KIV_RESOURCE_STATE_LOOPBACK = 13,
  KIV_RESOURCE_STATE_OFFLINE = 14,
  KIV_RESOURCE_STATE_ONLINE = 15,
  KIV_RESOURCE_STATE_OPTIMAL = 16,
  KIV_RESOURCE_STATE_OTHER = 17,
  KIV_RESOURCE_STATE_PARTIALLY_DEGRADED = 18,
  KIV_RESOURCE_STATE_PREDICTIVE_FAILURE = 19,
  KIV_RESOURCE_STATE_REBUILD = 20,
  KIV_RESOURCE_STATE_RECOVERING = 21,
  KIV_RESOURCE_STATE_RECOVERY = 22,
  KIV_RESOURCE_STATE_RUNNING = 23,
  KIV_RESOURCE_STATE_UNCONFIGURED_BAD = 24,
};

enum KIV_RESOURCE_HEALTH : uint8_t {
  KIV_RESOURCE_HEALTH_UNKNOWN = 0,
  KIV_RESOURCE_HEALTH_CRITICAL = 1,
  KIV_RESOURCE_HEALTH_OK = 2,
  KIV_RESOURCE_HEALTH_WARNING = 3,
};

constexpr size_t KIV_RESOURCE_STATE_COUNT = 25;
constexpr size_t KIV_RESOURCE_HEALTH_COUNT = 4;

// Display texts, indexed by value. They are unique, so a text maps back to its value.
extern const char* const kivResourceStateMap[KIV_RESOURCE_STATE_COUNT];
extern const char* const kivResourceHealthMap[KIV_RESOURCE_HEALTH_COUNT];

// Display text of a value. A byte outside the table (a corrupt record or a new library code) gives
// "Unknown" rather than a read past the array.
const char* kivResourceStateText(unsigned value);
const char* kivResourceHealthText(unsigned value);

// Case-insensitive search of the tables; false (value untouched) when no entry has that text.
bool kivResourceStateFromText(const std::string& text, KIV_RESOURCE_STATE& value);
bool kivResourceHealthFromText(const std::string& text, KIV_RESOURCE_HEALTH& value);
