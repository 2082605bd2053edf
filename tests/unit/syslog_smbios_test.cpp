// The SMBIOS reader's syslog messages: a record allocation that fails (in a child whose address space
// is capped, so the allocation fails for certain and nothing else is disturbed), and a table that
// runs past the bytes read.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "kivSmbios.h"
#include "kivTestSupport.h"

namespace {

TEST(SmbiosSyslog, AllocationFailureIsLoggedPerRecordType) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit in a capped address space";
#endif
  const struct {
    int type;
    const char* message;
  } cases[] = {
      {1, "Malloc failed for SystemInfo table with SystemInfo : 0x0 "},
      {9, "Malloc failed for SystemSlots table with pSlotTbl : 0x0 "},
      {41, "Malloc failed for Onboard Devices Extended Info table with pDevice : 0x0"},
  };
  for (const auto& c : cases) {
    kivtest::ScratchRoot root;
    const int type = c.type;
    auto r = kivtest::runInChild([type] {
      struct rlimit limit = {1UL << 30, 1UL << 30};  // 1 GiB of address space
      if (setrlimit(RLIMIT_AS, &limit) != 0) return 3;
      void* p = reinterpret_cast<void*>(0x1);
      // Far more records than fit in the capped address space.
      if (allocMemForRecords(type, &p, 20000000) != -1) return 4;
      return p == nullptr ? 0 : 5;
    });
    ASSERT_EQ(r.status, 0) << r.output;
    auto lines = kivtest::readSyslog();
    ASSERT_EQ(lines.size(), 1u) << c.type;
    EXPECT_EQ(lines[0].ident, "kiv");
    EXPECT_EQ(lines[0].priority, "user.warning");
    EXPECT_EQ(lines[0].message, c.message);
  }
}

// A table declared longer than the bytes read is said once per load, not at every query.
TEST(SmbiosSyslog, OverrunTableIsLoggedOncePerLoad) {
  kivtest::ScratchRoot root;
  std::vector<uint8_t> data(31, 0);
  std::memcpy(data.data(), "_SM_", 4);
  data[5] = 31;
  const uint8_t system[] = {1, 8, 1, 0, 1, 0, 0, 0, 'K', 0, 0};
  data.insert(data.end(), system, system + sizeof system);
  data[0x16] = 0x00;  // declares 4096 bytes, holds 11
  data[0x17] = 0x10;
  for (int load = 0; load < 2; ++load) {
    ASSERT_EQ(SmBiosInitFromData(data.data(), data.size()), 0);
    for (int query = 0; query < 3; ++query) {
      void* records = nullptr;
      int count = 0;
      ASSERT_EQ(getSmbiosRecordsByType(1, &records, &count), 0);
      EXPECT_EQ(count, 1);
      EXPECT_STREQ(static_cast<DmiSystemInfo*>(records)->manufacturer, "K");
      std::free(records);
    }
    SmBiosDeinit();
  }
  auto lines = kivtest::readSyslog();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.ident, "kiv");
    EXPECT_EQ(line.priority, "user.warning");
    EXPECT_EQ(line.message,
              "SMBIOS table length 4096 runs past the 11 bytes read; structures beyond them are "
              "ignored");
  }
}

}  // namespace
