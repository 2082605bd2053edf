// The SMBIOS generator stand-in and its fixtures, read back through the product's SMBIOS reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kivPath.h"
#include "kivSmbios.h"
#include "kivTestSupport.h"

namespace {

using kivtest::pciAddressText;

// Owns the result of one query: the constructor runs it and the destructor frees the array, which
// the caller must release with free. T has to be the record struct that belongs to the type
// number, because the pointer is passed through a cast and nothing checks the match. Copying is
// deleted since two owners would free the same array twice.
template <typename T>
struct Records {
  T* data = nullptr;
  int count = 0;
  int rc = -1;
  explicit Records(int type) { rc = getSmbiosRecordsByType(type, reinterpret_cast<void**>(&data), &count); }
  ~Records() { free(data); }
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;
};

// One expected record. The address is segment:bus:device.function in hex, so a devfn byte of 0xff
// reads as 1f.7 (device 0x1f, function 7).
struct Device {
  const char* designation;
  const char* address;
  int kind;  // slot: current usage; on-board: device type
};

// Expected content of one fixture. Both vectors are compared by index, so their entries must stand
// in table order.
struct FixtureCase {
  const char* name;
  const char* family;
  const char* product;
  const char* uuid;
  std::vector<Device> slots;
  std::vector<Device> onboard;
};

class SmbiosGen : public ::testing::Test {
 protected:
  // Also runs after a failed ASSERT has left a test early. A table left loaded would make the next
  // SmBiosInit return 0 without reading the new device file.
  void TearDown() override { SmBiosDeinit(); }
  kivtest::ScratchRoot root_;
};

TEST_F(SmbiosGen, FixturesDecodeToTheirPlatforms) {
  const std::vector<Device> jqOnboard = {
      {"Onboard LAN1 r001u01p0i00", "0000:c3:00.0", 5},
      {"Onboard LAN2 r001u01p0i00", "0000:c3:00.1", 5},
      {"Onboard SATA r001u01p0i00", "0000:00:17.0", 9},
      {"Onboard VGA", "0000:03:00.0", 3},
  };
  const std::vector<Device> wutaOnboard = {
      {"LAN1 r001i01s00 Intel X710", "0000:c3:00.0", 5},
      {"LAN2 r001i01s00 Intel X710", "0000:c3:00.1", 5},
      {"SATA r001i01s00", "0000:00:17.0", 9},
      {"Onboard VGA", "0000:03:00.0", 3},
  };
  const FixtureCase cases[] = {
      {"jq", "1590PID09090001", "JQ 2290", "4a510929-0417-4b2e-9c61-3e0a5d7f1c22",
       {{"PCIe Slot 1 r001u01p0i01", "0000:17:00.0", 4},
        {"PCIe Slot 2 r001u01p0i02", "0000:3b:00.0", 4},
        {"PCIe Slot 3 r001u01p0i03", "0000:24:00.0", 4},
        {"PCIe Slot 4 r001u01p0i04", "0000:5d:00.0", 3},
        {"PCIe Slot 5 r001u01p0i05", "ffff:ff:1f.7", 3},
        {"OCP 3.0 Slot r001u01p0i06", "0000:d8:00.0", 4}},
       jqOnboard},
      {"wuta-0101", "1590PID08080101", "WUTA 1180", "5755a001-0233-41c8-8a1e-7d30c2b94f10",
       {{"SLOT1 r001i01s01", "0000:17:00.0", 4},
        {"SLOT2 r001i01s02", "0000:3b:00.0", 4},
        {"SLOT3 r001i01s03", "0000:24:00.0", 4},
        {"SLOT4 r001i01s04", "ffff:ff:1f.7", 3}},
       wutaOnboard},
      {"wuta-0102", "1590PID08080102", "WUTA 2280", "5755a002-0511-4d70-b3f4-09e8a61c2d55",
       {{"SLOT1 r001i01s01", "0000:17:00.0", 4},
        {"SLOT2 r001i01s02", "0000:3b:00.0", 4},
        {"SLOT3 r001i01s03", "0000:24:00.0", 4},
        {"SLOT4 r001i01s04", "0000:5d:00.0", 3},
        {"SLOT5 r001i01s05", "0000:ae:00.0", 4},
        {"OCP r001i01s06", "0000:d8:00.0", 4}},
       wutaOnboard},
      {"unknown", "1590PID07070001", "GS-1000", "9c1f2e3d-4b5a-4697-8a1b-c2d3e4f50617",
       {{"PCIe Slot 1 r001u01p0i01", "0000:17:00.0", 4},
        {"PCIe Slot 2", "0000:3b:00.0", 4},
        {"PCIe Slot 3", "ffff:ff:1f.7", 3}},
       {{"Onboard LAN1", "0000:c3:00.0", 5}, {"Onboard LAN2", "0000:c3:00.1", 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kivtest::writeSmbiosFixture(root_, c.name);
    ASSERT_EQ(SmBiosInit(), 0);
    {
      Records<DmiSystemInfo> sys(1);
      ASSERT_EQ(sys.rc, 0);
      ASSERT_EQ(sys.count, 1);
      EXPECT_STREQ(sys.data[0].family, c.family);
      EXPECT_STREQ(sys.data[0].productName, c.product);
      EXPECT_STREQ(sys.data[0].uuid, c.uuid);
      // The full 27 bytes are needed here: the SKU and family string numbers sit in the last two,
      // at 0x19 and 0x1A, and a shorter record would give an empty family.
      EXPECT_EQ(sys.data[0].recordLength, 27);
      EXPECT_EQ(sys.data[0].wakeUpType, 6);

      Records<DmiSystemSlot> slots(9);
      ASSERT_EQ(slots.rc, 0);
      // Has to be an ASSERT, because the loop below indexes c.slots with the reader's count.
      ASSERT_EQ(slots.count, static_cast<int>(c.slots.size()));
      for (int i = 0; i < slots.count; ++i) {
        const DmiSystemSlot& s = slots.data[i];
        const auto& want = c.slots[static_cast<size_t>(i)];
        // The segment, bus and devfn fill bytes 13 to 16, so a slot needs all 17 bytes to carry an
        // address.
        EXPECT_EQ(s.recordLength, 17);
        EXPECT_STREQ(s.designation, want.designation);
        EXPECT_EQ(pciAddressText(s.segmentGroupNum, s.busNum, s.devFuncNum), want.address);
        EXPECT_EQ(s.currentUsage, want.kind);
        // Slot IDs in the fixtures count from 1 in table order.
        EXPECT_EQ(s.id, i + 1);
      }

      Records<DmiOnboardDevicesEx> onboard(41);
      ASSERT_EQ(onboard.rc, 0);
      ASSERT_EQ(onboard.count, static_cast<int>(c.onboard.size()));
      for (int i = 0; i < onboard.count; ++i) {
        const DmiOnboardDevicesEx& d = onboard.data[i];
        const auto& want = c.onboard[static_cast<size_t>(i)];
        EXPECT_EQ(d.recordLength, 11);
        EXPECT_STREQ(d.referenceDesignation, want.designation);
        EXPECT_EQ(pciAddressText(d.segmentGroupNum, d.busNum, d.devFuncNum), want.address);
        // The reader drops the top status bit of this byte, so a stored 0x85 would compare as 5.
        EXPECT_EQ(d.deviceType, want.kind);
      }
    }
    // Needed inside the loop: without it the next SmBiosInit would keep this fixture's table.
    SmBiosDeinit();
  }
}

TEST_F(SmbiosGen, EntryPointIsWellFormed) {
  kivtest::writeSmbiosFixture(root_, "jq");
  const std::string dev = root_.read(kivpath::kSmbiosDevice);
  // Guards the fixed offsets used below; the entry point takes 31 bytes and the table starts right
  // behind it.
  ASSERT_GT(dev.size(), 31u);
  EXPECT_EQ(dev.substr(0, 4), "_SM_");
  EXPECT_EQ(dev.substr(0x10, 5), "_DMI_");
  EXPECT_EQ(static_cast<uint8_t>(dev[5]), 31);
  // Two checksums must hold modulo 256: one over all 31 bytes and one over the 15 bytes from _DMI_
  // onwards.
  unsigned sum = 0, intermediate = 0;
  for (size_t i = 0; i < 31; ++i) sum += static_cast<uint8_t>(dev[i]);
  for (size_t i = 0x10; i < 31; ++i) intermediate += static_cast<uint8_t>(dev[i]);
  EXPECT_EQ(sum & 0xff, 0u);
  EXPECT_EQ(intermediate & 0xff, 0u);
  // Little-endian 16-bit length. The casts matter where char is signed: a low byte of 0x80 or more
  // would otherwise set all the higher bits.
  const unsigned tableLength = static_cast<uint8_t>(dev[0x16]) | (static_cast<uint8_t>(dev[0x17]) << 8);
  EXPECT_EQ(tableLength, dev.size() - 31);
  // Type 127, length 4, handle 0xfeff stored low byte first, then the two NULs of an empty string
  // set. The explicit size 6 keeps those NULs, which would otherwise end the literal.
  EXPECT_EQ(dev.substr(dev.size() - 6), std::string("\x7f\x04\xff\xfe\0\0", 6));  // end of table
}

// Options that make damaged or unusual tables, read back through the reader.
TEST_F(SmbiosGen, DescriptionOptions) {
  // The doubled backslash leaves the \x01 escape for the generator to turn into a control byte,
  // which the reader shows as a dot. No uuid is given, and that reads back as all ff.
  const std::string sys = "system family=\"F\" manufacturer=\"M\\x01x\" product=@9 serial=\"\"\n";
  // The bus byte lies at offset 15, past a length of 13, so the 0x3b given here must read back as
  // 0.
  kivtest::writeSmbiosDevice(root_, sys + "slot designation=\"S\" length=13 bus=0x3b\n");
  ASSERT_EQ(SmBiosInit(), 0);
  {
    Records<DmiSystemInfo> r(1);
    ASSERT_EQ(r.rc, 0);
    EXPECT_STREQ(r.data[0].manufacturer, "M.x");
    EXPECT_STREQ(r.data[0].productName, "Undefined");
    EXPECT_STREQ(r.data[0].serialNumber, "Undefined");
    EXPECT_STREQ(r.data[0].uuid, "ffffffff-ffff-ffff-ffff-ffffffffffff");
    Records<DmiSystemSlot> s(9);
    ASSERT_EQ(s.rc, 0);
    EXPECT_EQ(s.data[0].recordLength, 13);
    EXPECT_EQ(s.data[0].busNum, 0);
  }
  SmBiosDeinit();

  // A table declared longer than the device holds keeps what it holds.
  const struct {
    const char* entry;
    int rc;
    // Zero covers two outcomes: a load that was refused, and a table of length 0 that loads but
    // holds no structures.
    int systems;
  } entries[] = {
      {"entry anchor-offset=4\n", 0, 1},
      {"entry anchor-offset=2\n", -1, 0},
      {"entry table-length=0xffff\n", 0, 1},
      {"entry table-length=0\n", 0, 0},
  };
  for (const auto& e : entries) {
    kivtest::writeSmbiosDevice(root_, e.entry + sys);
    EXPECT_EQ(SmBiosInit(), e.rc) << e.entry;
    Records<DmiSystemInfo> r(1);
    // Only the count is checked, since the query itself fails in the rows that expect 0; a failed
    // query sets the count to 0.
    EXPECT_EQ(r.count, e.systems) << e.entry;
    if (r.count == 1) {
      EXPECT_STREQ(r.data[0].family, "F") << e.entry;
    }
    SmBiosDeinit();
  }
}

TEST_F(SmbiosGen, BadDescriptionsAreRefusedWithTheirLine) {
  const struct {
    const char* text;
    // Matched as a substring, so a row may leave out the line number. Several rows sit just past a
    // limit: 0x100 for a one-byte bus, 32 for a five-bit device number, 3 for a length that must
    // cover the 4-byte header.
    const char* message;
  } cases[] = {
      {"system family=\"x\"\nslot bsu=3\n", "line 2: unknown key bsu"},
      {"slot bus=0x100\n", "line 1: bad value \"0x100\" for bus"},
      {"slot bus=-1\n", "bad value"},
      {"board name=\"x\"\n", "unknown record kind"},
      {"system family=\"open\n", "unterminated"},
      {"system family\n", "expected key=value"},
      {"slot device=32\n", "bad value \"32\" for device"},
      {"system uuid=1234\n", "uuid must look like"},
      {"raw data=\"01\"\n", "raw needs type="},
      {"onboard devfn=1 device=2\n", "not both"},
      {"entry\nentry\n", "more than one entry"},
      {"slot length=3\n", "length below"},
  };
  for (const auto& c : cases) {
    try {
      kivtest::writeSmbiosDevice(root_, c.text);
      // Reached only if the description was accepted, as a refusal arrives as an exception.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  kivtest::RunResult usage = kivtest::run({kivtest::binPath("smbiosgen")});
  EXPECT_EQ(usage.status, 2);
  // Nothing in this test creates the input path, and an unreadable description ends with the same
  // status 2 as a call without arguments.
  kivtest::RunResult missing = kivtest::run({kivtest::binPath("smbiosgen"), root_.dir() + "/none", "-"});
  EXPECT_EQ(missing.status, 2);
}

}  // namespace
