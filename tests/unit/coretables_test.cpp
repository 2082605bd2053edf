// Fixed tables of the core: module names and event types.
#include <gtest/gtest.h>

#include <string>

#include "kivEventType.h"
#include "kivModuleNames.h"
#include "kivPlatformFamily.h"

namespace {

// Compares three lookups with expected values written out by hand, both for known inputs and for
// near misses that must not match. A miss looks different in each: a null name, the Unknown
// family, or -1 as event type. The lookups are called with plain values and the tests share no
// state, so a new row in a table needs its counterpart here and, for module names, a new row
// count.
TEST(ModuleNames, AllRowsAndNothingElse) {
  const struct {
    int value;
    const char* name;  // nullptr: no row
  } cases[] = {
      {0, "FibreChannelDevices"},    {1, "HostOSInfo"},         {2, "StorageControllers"},
      {3, "EthernetDevices"},        {4, "NVMeControllers"},    {5, "GPUDevices"},
      {6, "InfiniBandDevices"},      {100, "ProcessorTelemetry"}, {101, "MemoryTelemetry"},
      {102, "NetworkTelemetry"},     {103, "StorageTelemetry"}, {104, "FileServiceTelemetry"},
      {105, "NumastatTelemetry"},    {7, nullptr},              {99, nullptr},
      {106, nullptr},                {-1, nullptr},
  };
  for (const auto& c : cases) {
    const char* name = kivModuleName(c.value);
    if (c.name == nullptr) {
      EXPECT_EQ(name, nullptr) << c.value;
    } else {
      // Ends the test at a missing row, so the cases after it are not checked in that run.
      ASSERT_NE(name, nullptr) << c.value;
      EXPECT_STREQ(name, c.name) << c.value;
    }
  }
  // Seven rows for 0 to 6 and six for 100 to 105 make 13; the count also catches an added row
  // whose value is not among the cases.
  EXPECT_EQ(sizeof kivModuleNameTable / sizeof kivModuleNameTable[0], 13u);
  // Pins the enumeration to the size of an int, so a change of its underlying width fails here.
  EXPECT_EQ(sizeof(MODULE_NAME), sizeof(int));
}

TEST(PlatformFamily, WholeCaseSensitiveIdentifiers) {
  // The misses differ from a known identifier by letter case, a lost last character, a trailing
  // blank or another last digit, so neither a prefix match nor a case-blind one would pass.
  const struct {
    const char* id;
    kivPlatformFamily family;
  } cases[] = {
      {"1590PID09090001", kivPlatformFamily::JQ},
      {"1590PID08080101", kivPlatformFamily::WUTA},
      {"1590PID08080102", kivPlatformFamily::WUTA},
      {"1590pid09090001", kivPlatformFamily::Unknown},
      {"1590PID0909000", kivPlatformFamily::Unknown},
      {"1590PID09090001 ", kivPlatformFamily::Unknown},
      {"1590PID08080103", kivPlatformFamily::Unknown},
      {"", kivPlatformFamily::Unknown},
  };
  // The brackets make an empty identifier or a trailing blank visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(c.family, kivPlatformFamilyOf(c.id)) << "[" << c.id << "]";
}

TEST(EventType, Table) {
  const struct {
    int id;
    int type;
  } cases[] = {
      {708, KIV_EVENT_TYPE_GENERIC},
      {356, KIV_EVENT_TYPE_HOST},  {359, KIV_EVENT_TYPE_HOST},  {360, KIV_EVENT_TYPE_HOST},
      {434, KIV_EVENT_TYPE_HOST},  {435, KIV_EVENT_TYPE_HOST},
      {678, KIV_EVENT_TYPE_NIC},   {680, KIV_EVENT_TYPE_NIC},
      {383, KIV_EVENT_TYPE_FC},    {384, KIV_EVENT_TYPE_FC},    {385, KIV_EVENT_TYPE_FC},
      {386, KIV_EVENT_TYPE_FC},    {388, KIV_EVENT_TYPE_FC},    {390, KIV_EVENT_TYPE_FC},
      {397, KIV_EVENT_TYPE_STORAGE}, {398, KIV_EVENT_TYPE_STORAGE}, {538, KIV_EVENT_TYPE_STORAGE},
      {539, KIV_EVENT_TYPE_STORAGE}, {540, KIV_EVENT_TYPE_STORAGE}, {681, KIV_EVENT_TYPE_STORAGE},
      {683, KIV_EVENT_TYPE_STORAGE}, {1179, KIV_EVENT_TYPE_STORAGE}, {1180, KIV_EVENT_TYPE_STORAGE},
      {1181, KIV_EVENT_TYPE_STORAGE}, {1182, KIV_EVENT_TYPE_STORAGE}, {1183, KIV_EVENT_TYPE_STORAGE},
      // Gaps between neighbours of one owner, and values outside every range.
      {387, -1}, {389, -1}, {679, -1}, {682, -1}, {357, -1}, {358, -1}, {399, -1}, {537, -1},
      {541, -1}, {1178, -1}, {1184, -1}, {707, -1}, {709, -1}, {0, -1}, {-1, -1}, {-708, -1},
      {0x7fffffff, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(getEventType(c.id), c.type) << c.id;
  // 708 is the only generic ID.
  int generic = 0;
  // Each comparison adds 0 or 1, so the sum counts the generic IDs from -10 to 4999; with 708
  // already found generic above, a total of 1 leaves no room for another in that range.
  for (int id = -10; id < 5000; ++id) generic += getEventType(id) == KIV_EVENT_TYPE_GENERIC;
  EXPECT_EQ(generic, 1);
}

}  // namespace
