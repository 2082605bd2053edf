// The SMBIOS reader's one syslog message: a record allocation that fails. Runs in a child whose
// address space is capped, so the allocation fails for certain and nothing else is disturbed.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>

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

}  // namespace
