// SMBIOS reader: decoding rules on hand-built tables, tables that do not fit in what was read (kept up
// to the last whole structure, or refused when not even the entry point is there), the load/unload lifecycle through the device file, and the real tables of four machines
// compared with what dmidecode printed for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kivPath.h"
#include "kivSmbios.h"
#include "kivTestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kivtest::pciAddressText;

// One raw structure: formatted area (header included) followed by its string set.
Bytes structure(uint8_t type, uint16_t handle, const Bytes& body, const std::vector<std::string>& strings) {
  Bytes s{type, static_cast<uint8_t>(4 + body.size()), static_cast<uint8_t>(handle & 0xff),
          static_cast<uint8_t>(handle >> 8)};
  s.insert(s.end(), body.begin(), body.end());
  for (const auto& str : strings) {
    s.insert(s.end(), str.begin(), str.end());
    s.push_back(0);
  }
  if (strings.empty()) s.push_back(0);
  s.push_back(0);
  return s;
}

Bytes endOfTable(uint16_t handle) { return structure(127, handle, {}, {}); }

// SMBIOS 2.x entry point with the table right behind it, as the ESXi device lays it out.
// `declaredLength` < 0 means the real table length.
Bytes device(const Bytes& table, int declaredLength = -1, size_t leading = 0) {
  Bytes d(leading, 0);
  Bytes ep(31, 0);
  memcpy(ep.data(), "_SM_", 4);
  ep[5] = 31;
  ep[6] = 2;
  ep[7] = 8;
  memcpy(ep.data() + 0x10, "_DMI_", 5);
  const unsigned len = declaredLength < 0 ? table.size() : unsigned(declaredLength);
  ep[0x16] = len & 0xff;
  ep[0x17] = (len >> 8) & 0xff;
  d.insert(d.end(), ep.begin(), ep.end());
  d.insert(d.end(), table.begin(), table.end());
  return d;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Type-1 formatted area after the header, cut to `length` bytes in total.
Bytes systemBody(unsigned length, const Bytes& uuid = Bytes(16, 0xab)) {
  Bytes b{1, 2, 3, 4};  // manufacturer, product, version, serial
  b.insert(b.end(), uuid.begin(), uuid.end());
  b.push_back(6);  // wake-up type: power switch
  b.push_back(5);  // SKU
  b.push_back(6);  // family
  b.resize(length - 4);
  return b;
}

const std::vector<std::string> kSystemStrings = {"Kivoran Systems", "KV-2200", "1.0", "SN0042",
                                                 "SKU-7", "1590PID09090001"};

template <typename T>
struct Records {
  T* data = nullptr;
  int count = -1;
  int rc = -1;
  explicit Records(int type) { rc = getSmbiosRecordsByType(type, reinterpret_cast<void**>(&data), &count); }
  ~Records() { free(data); }
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;
};

class Smbios : public ::testing::Test {
 protected:
  void TearDown() override { SmBiosDeinit(); }
  int load(const Bytes& d) { return SmBiosInitFromData(d.data(), d.size()); }
  void writeDevice(const Bytes& d) {
    root_.write(kivpath::kSmbiosDevice, std::string(d.begin(), d.end()));
  }
  kivtest::ScratchRoot root_;
};

struct SystemLengthCase {
  unsigned length;
  const char* manufacturer;
  const char* uuid;
  uint8_t wakeUp;
  const char* sku;
  const char* family;
};

TEST_F(Smbios, SystemInfoFieldsFollowTheStructureLength) {
  const char* abUuid = "abababab-abab-abab-abab-abababababab";
  const SystemLengthCase cases[] = {
      {4, "", "", 0, "", ""},
      {7, "", "", 0, "", ""},
      {8, "Kivoran Systems", "", 0, "", ""},
      {24, "Kivoran Systems", "", 0, "", ""},
      {25, "Kivoran Systems", abUuid, 6, ".", ""},
      {26, "Kivoran Systems", abUuid, 6, ".", ""},
      {27, "Kivoran Systems", abUuid, 6, "SKU-7", "1590PID09090001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.length));
    ASSERT_EQ(load(device(concat({structure(1, 0x0100, systemBody(c.length), kSystemStrings),
                                  endOfTable(0xfeff)}))),
              0);
    Records<DmiSystemInfo> r(1);
    ASSERT_EQ(r.rc, 0);
    ASSERT_EQ(r.count, 1);
    EXPECT_EQ(r.data[0].recordType, 1);
    EXPECT_EQ(r.data[0].recordLength, c.length);
    EXPECT_EQ(r.data[0].handle, 0x0100);
    EXPECT_STREQ(r.data[0].manufacturer, c.manufacturer);
    EXPECT_STREQ(r.data[0].serialNumber, c.length >= 8 ? "SN0042" : "");
    EXPECT_STREQ(r.data[0].uuid, c.uuid);
    EXPECT_EQ(r.data[0].wakeUpType, c.wakeUp);
    EXPECT_STREQ(r.data[0].skuNumber, c.sku);
    EXPECT_STREQ(r.data[0].family, c.family);
    SmBiosDeinit();
  }
}

TEST_F(Smbios, UuidByteOrder) {
  const struct {
    Bytes bytes;
    const char* text;
  } cases[] = {
      // SMBIOS 2.6 order: the first three groups are stored little-endian.
      {{0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF},
       "00112233-4455-6677-8899-aabbccddeeff"},
      // A version field that only makes sense read big-endian (T = D011h): stored order kept.
      {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x11, 0xD0, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF},
       "00112233-4455-11d0-8899-aabbccddeeff"},
      // T = 11D0h read little-endian is a plausible version 1 UUID: little-endian.
      {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0xD0, 0x11, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF},
       "33221100-5544-11d0-8899-aabbccddeeff"},
      {Bytes(16, 0), "00000000-0000-0000-0000-000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(load(device(structure(1, 1, systemBody(27, c.bytes), kSystemStrings))), 0);
    Records<DmiSystemInfo> r(1);
    ASSERT_EQ(r.rc, 0);
    EXPECT_STREQ(r.data[0].uuid, c.text);
    EXPECT_EQ(strlen(r.data[0].uuid), 36u);
    SmBiosDeinit();
  }
}

TEST_F(Smbios, StringRules) {
  const std::string longText(200, 'L');
  // manufacturer: string 0; product: past the last string; version: control and high bytes;
  // serial: longer than its field; SKU: empty string set entry is never reached (string 2 exists).
  Bytes body = systemBody(27);
  body[0] = 0;     // manufacturer
  body[1] = 9;     // product: there are only 3 strings
  body[2] = 1;     // version
  body[3] = 2;     // serial
  body[0x19 - 4] = 3;  // SKU
  body[0x1A - 4] = 0;  // family
  const std::vector<std::string> strings = {"A\x01" "B\x7f" "C\xe9", longText, "sku"};
  ASSERT_EQ(load(device(structure(1, 1, body, strings))), 0);
  {
    Records<DmiSystemInfo> r(1);
    ASSERT_EQ(r.rc, 0);
    EXPECT_STREQ(r.data[0].manufacturer, "Undefined");
    EXPECT_STREQ(r.data[0].productName, "Undefined");
    EXPECT_STREQ(r.data[0].version, "A.B.C.");
    EXPECT_EQ(std::string(r.data[0].serialNumber), longText.substr(0, 127));
    EXPECT_STREQ(r.data[0].skuNumber, "sku");
    EXPECT_STREQ(r.data[0].family, "Undefined");
  }
  // The replacement was made in the loaded table: a second query sees the same text.
  Records<DmiSystemInfo> again(1);
  ASSERT_EQ(again.rc, 0);
  EXPECT_STREQ(again.data[0].version, "A.B.C.");
}

TEST_F(Smbios, ToStringReplacesInPlace) {
  Bytes s = structure(9, 1, Bytes(13, 0), {"ok", "x\ty"});
  EXPECT_STREQ(_toString(s.data(), s[1], 0), "Undefined");
  EXPECT_STREQ(_toString(s.data(), s[1], 1), "ok");
  EXPECT_STREQ(_toString(s.data(), s[1], 2), "x.y");
  EXPECT_EQ(s[s[1] + 3 + 1], '.');  // the tab in the caller's bytes is now '.'
  EXPECT_STREQ(_toString(s.data(), s[1], 3), "Undefined");
  EXPECT_STREQ(_toString(s.data(), s[1], 255), "Undefined");
}

Bytes slotBody(unsigned length, uint8_t designation, uint16_t segment, uint8_t bus, uint8_t devfn) {
  Bytes b{designation, 0xB6, 0x0D, 0x04, 0x04, 0x07, 0x00, 0x04, 0x01,
          static_cast<uint8_t>(segment & 0xff), static_cast<uint8_t>(segment >> 8), bus, devfn};
  b.resize(length - 4);
  return b;
}

TEST_F(Smbios, SlotsInTableOrderAndShortSlotsWithoutAddress) {
  const Bytes table = concat({
      structure(9, 0x10, slotBody(17, 1, 0x0000, 0x3b, 0x08), {"PCIe Slot 1 r001u02p3i04"}),
      structure(1, 0x01, systemBody(27), kSystemStrings),
      structure(9, 0x11, slotBody(13, 1, 0x1234, 0x56, 0x78), {"Legacy slot"}),
      structure(41, 0x20, {1, 0x85, 1, 0, 0, 0x19, 0x00}, {"Onboard LAN"}),
      structure(9, 0x12, slotBody(17, 0, 0xffff, 0xff, 0xff), {}),
      endOfTable(0xfeff),
  });
  ASSERT_EQ(load(device(table)), 0);
  Records<DmiSystemSlot> r(9);
  ASSERT_EQ(r.rc, 0);
  ASSERT_EQ(r.count, 3);
  EXPECT_EQ(r.data[0].handle, 0x10);
  EXPECT_STREQ(r.data[0].designation, "PCIe Slot 1 r001u02p3i04");
  EXPECT_EQ(r.data[0].type, 0xB6);
  EXPECT_EQ(r.data[0].busDataWidth, 0x0D);
  EXPECT_EQ(r.data[0].currentUsage, 4);
  EXPECT_EQ(r.data[0].length, 4);
  EXPECT_EQ(r.data[0].id, 7);
  EXPECT_EQ(r.data[0].characteristics1, 0x04);
  EXPECT_EQ(r.data[0].characteristics2, 0x01);
  EXPECT_EQ(r.data[0].segmentGroupNum, 0);
  EXPECT_EQ(r.data[0].busNum, 0x3b);
  EXPECT_EQ(r.data[0].devFuncNum, 0x08);

  EXPECT_EQ(r.data[1].handle, 0x11);
  EXPECT_EQ(r.data[1].recordLength, 13);
  EXPECT_STREQ(r.data[1].designation, "Legacy slot");
  EXPECT_EQ(r.data[1].characteristics2, 0x01);
  EXPECT_EQ(r.data[1].segmentGroupNum, 0);
  EXPECT_EQ(r.data[1].busNum, 0);
  EXPECT_EQ(r.data[1].devFuncNum, 0);

  EXPECT_STREQ(r.data[2].designation, "Undefined");
  EXPECT_EQ(r.data[2].segmentGroupNum, 0xffff);
  EXPECT_EQ(r.data[2].devFuncNum, 0xff);
}

TEST_F(Smbios, OnboardDevices) {
  const Bytes table = concat({
      structure(41, 0x20, {1, 0x85, 1, 0x01, 0x00, 0x19, 0x08}, {"NIC1 r001i01s00"}),
      structure(41, 0x21, {1, 0x83, 2, 0x00, 0x00, 0x07, 0x01}, {"Onboard VGA"}),
      structure(41, 0x22, {0, 0x05, 3, 0x00, 0x00, 0x1a, 0x00}, {}),
  });
  ASSERT_EQ(load(device(table)), 0);
  Records<DmiOnboardDevicesEx> r(41);
  ASSERT_EQ(r.rc, 0);
  ASSERT_EQ(r.count, 3);
  EXPECT_STREQ(r.data[0].referenceDesignation, "NIC1 r001i01s00");
  EXPECT_EQ(r.data[0].deviceType, 5);
  EXPECT_EQ(r.data[0].deviceTypeInstance, 1);
  EXPECT_EQ(r.data[0].segmentGroupNum, 1);
  EXPECT_EQ(r.data[0].busNum, 0x19);
  EXPECT_EQ(r.data[0].devFuncNum, 0x08);
  EXPECT_EQ(r.data[1].deviceType, 3);  // 83h: enabled video
  EXPECT_EQ(r.data[1].devFuncNum, 0x01);
  EXPECT_STREQ(r.data[2].referenceDesignation, "Undefined");
  EXPECT_EQ(r.data[2].deviceType, 5);  // disabled: status bit already clear
}

TEST_F(Smbios, QueryFailures) {
  void* p = reinterpret_cast<void*>(0x1);
  int n = 99;
  EXPECT_EQ(getSmbiosRecordsByType(1, &p, &n), -1);  // not loaded
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(n, 0);

  ASSERT_EQ(load(device(concat({structure(1, 1, systemBody(27), kSystemStrings), endOfTable(2)}))), 0);
  for (int type : {9, 41, 0, 2, 127, -1}) {
    p = reinterpret_cast<void*>(0x1);
    n = 99;
    EXPECT_EQ(getSmbiosRecordsByType(type, &p, &n), -1) << "type " << type;
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(n, 0);
  }
  p = nullptr;
  EXPECT_EQ(getSmbiosRecordsByType(1, &p, nullptr), 0);  // count is optional
  EXPECT_NE(p, nullptr);
  free(p);

  SmBiosDeinit();
  p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(getSmbiosRecordsByType(1, &p, &n), -1);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(n, 0);
}

TEST_F(Smbios, DecodersAndAllocationRejectBadArguments) {
  Bytes s = structure(1, 1, systemBody(27), kSystemStrings);
  DmiSystemInfo info[1] = {};
  EXPECT_EQ(DmiSystemInfo_decode(nullptr, s.data(), 0), -1);
  EXPECT_EQ(DmiSystemInfo_decode(info, nullptr, 0), -1);
  EXPECT_EQ(DmiSystemSlot_Decode(nullptr, s.data(), 0), -1);
  EXPECT_EQ(DmiOnboardDevicesEx_decode(nullptr, s.data(), 0), -1);
  EXPECT_EQ(DmiSystemInfo_decode(info, s.data(), 0), 0);
  EXPECT_STREQ(info[0].family, "1590PID09090001");

  void* p = nullptr;
  EXPECT_EQ(allocMemForRecords(1, &p, 0), -1);
  EXPECT_EQ(allocMemForRecords(9, &p, -3), -1);
  EXPECT_EQ(allocMemForRecords(2, &p, 1), -1);
  ASSERT_EQ(allocMemForRecords(41, &p, 4), 0);
  const auto* bytes = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < 4 * sizeof(DmiOnboardDevicesEx); ++i) ASSERT_EQ(bytes[i], 0);
  free(p);
}

// A table declared longer than the bytes read keeps every structure that lies wholly inside them;
// only the structure that is cut is lost.
TEST_F(Smbios, TableDeclaredPastTheBytesReadKeepsItsWholeStructures) {
  const Bytes sys = structure(1, 1, systemBody(27), kSystemStrings);
  const Bytes slot = structure(9, 2, slotBody(17, 1, 0, 0x3b, 0), {"r001u01p1i01"});
  const Bytes onboard = structure(41, 3, {1, 0x85, 1, 0, 0, 0x5e, 0x00}, {"r001u01p0i05"});
  Bytes cut = structure(9, 4, slotBody(17, 1, 0, 0xd8, 0), {"r001u01p2i01"});
  const Bytes whole = concat({sys, slot, onboard});
  const struct {
    const char* name;
    Bytes data;
  } cases[] = {
      {"one byte past", device(whole, int(whole.size()) + 1)},
      {"far past", device(whole, 0xffff)},
      {"last structure cut in its strings", [&] {
         Bytes d = device(concat({whole, cut}), 0xffff);
         d.resize(d.size() - 4);
         return d;
       }()},
      {"last structure cut in its formatted area", [&] {
         Bytes d = device(concat({whole, cut}), int(whole.size() + cut.size()));
         d.resize(d.size() - cut.size() + 6);
         return d;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(load(c.data), 0);
    {
      Records<DmiSystemInfo> info(1);
      ASSERT_EQ(info.rc, 0);
      ASSERT_EQ(info.count, 1);
      EXPECT_STREQ(info.data[0].family, "1590PID09090001");
      Records<DmiSystemSlot> slots(9);
      ASSERT_EQ(slots.rc, 0);
      ASSERT_EQ(slots.count, 1) << "the cut slot is not decoded";
      EXPECT_STREQ(slots.data[0].designation, "r001u01p1i01");
      EXPECT_EQ(slots.data[0].busNum, 0x3b);
      Records<DmiOnboardDevicesEx> devices(41);
      ASSERT_EQ(devices.rc, 0);
      ASSERT_EQ(devices.count, 1);
      EXPECT_STREQ(devices.data[0].referenceDesignation, "r001u01p0i05");
      EXPECT_EQ(devices.data[0].busNum, 0x5e);
    }
    SmBiosDeinit();
  }
}

// What a table may claim and what was really read are different things; an entry point that was not
// read whole, or a table that would start past the data, is refused.
TEST_F(Smbios, TablesThatDoNotFitAreRefused) {
  const Bytes sys = structure(1, 1, systemBody(27), kSystemStrings);
  Bytes anchorAtEnd(64, 0);
  memcpy(anchorAtEnd.data() + 60, "_SM_", 4);
  Bytes cutEntryPoint = device(sys);
  cutEntryPoint.resize(20);  // anchor found, table length field not read
  Bytes unaligned = device(sys, -1, 2);
  const struct {
    const char* name;
    Bytes data;
  } cases[] = {
      {"anchor in the last four bytes", anchorAtEnd},
      {"entry point cut off", cutEntryPoint},
      {"anchor not 4-byte aligned", unaligned},
      {"no anchor", sys},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(load(c.data), -1) << c.name;
    EXPECT_NE(errno, 0) << c.name;
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(getSmbiosRecordsByType(1, &p, nullptr), -1) << c.name;
    SmBiosDeinit();
  }
  // A table entry-point length byte that places the table past the data is refused as well.
  Bytes farTable = device(sys);
  farTable[5] = 0xff;
  EXPECT_EQ(load(farTable), -1);
}

TEST_F(Smbios, WalkStopsAtStructuresThatRunPastTheTable) {
  const Bytes first = structure(9, 0x10, slotBody(17, 1, 0, 0x3b, 0), {"Slot 1"});
  // Formatted length claims more bytes than the table holds.
  Bytes longFormatted = structure(9, 0x11, slotBody(17, 1, 0, 0x3c, 0), {"Slot 2"});
  longFormatted[1] = 0xf0;
  // Strings without their closing NUL pair inside the declared table.
  Bytes unterminated = structure(9, 0x12, slotBody(17, 1, 0, 0x3d, 0), {"Slot 3"});
  unterminated.pop_back();
  Bytes tooShort = structure(9, 0x13, slotBody(17, 1, 0, 0x3e, 0), {"Slot 4"});
  tooShort[1] = 2;  // shorter than the structure header
  for (const Bytes& bad : {longFormatted, unterminated, tooShort}) {
    const Bytes table = concat({first, bad});
    // Bytes behind the declared table would close the string set: they must not be looked at.
    Bytes d = device(table);
    d.insert(d.end(), {0, 0, 0, 0});
    ASSERT_EQ(load(d), 0);
    Records<DmiSystemSlot> r(9);
    ASSERT_EQ(r.rc, 0);
    ASSERT_EQ(r.count, 1);
    EXPECT_STREQ(r.data[0].designation, "Slot 1");
    SmBiosDeinit();
  }
}

TEST_F(Smbios, DeviceLifecycle) {
  errno = 0;
  EXPECT_EQ(SmBiosInit(), -1);  // no device file
  EXPECT_EQ(errno, ENOENT);

  writeDevice({});
  EXPECT_EQ(SmBiosInit(), -1);  // empty read

  writeDevice(device(structure(1, 1, systemBody(27), kSystemStrings)));
  ASSERT_EQ(SmBiosInit(), 0);
  // Loaded: a second call does not read the device again.
  writeDevice({});
  EXPECT_EQ(SmBiosInit(), 0);
  {
    Records<DmiSystemInfo> r(1);
    ASSERT_EQ(r.rc, 0);
    EXPECT_STREQ(r.data[0].family, "1590PID09090001");
  }
  // Unloaded: the next call reads the device afresh.
  SmBiosDeinit();
  SmBiosDeinit();  // harmless when not loaded
  EXPECT_EQ(SmBiosInit(), -1);
  Bytes body = systemBody(27);
  writeDevice(device(structure(1, 1, body, {"Other", "P", "V", "S", "K", "1590PID08080101"})));
  ASSERT_EQ(SmBiosInit(), 0);
  Records<DmiSystemInfo> r(1);
  ASSERT_EQ(r.rc, 0);
  EXPECT_STREQ(r.data[0].manufacturer, "Other");
  EXPECT_STREQ(r.data[0].family, "1590PID08080101");
}

TEST_F(Smbios, SlotPrintLayout) {
  DmiSystemSlot slot = {};
  slot.handle = 0x1a;
  slot.recordLength = 17;
  strcpy(slot.designation, "J6B2");
  slot.type = 0xa5;
  slot.busNum = 0x3b;
  char* out = nullptr;
  size_t size = 0;
  FILE* mem = open_memstream(&out, &size);
  ASSERT_NE(mem, nullptr);
  FILE* saved = stdout;
  stdout = mem;
  DmiSystemSlot_Print(&slot, 1);
  DmiSystemSlot_Print(&slot, 0);
  stdout = saved;
  fclose(mem);
  std::unique_ptr<char, decltype(&free)> text(out, &free);
  std::istringstream lines(out);
  std::string first, second, third;
  std::getline(lines, first);
  std::getline(lines, second);
  std::getline(lines, third);
  EXPECT_EQ(first, "System Slot record #1  (Type 9)");
  EXPECT_EQ(second, "   Handle              : 0x001A");
  EXPECT_EQ(third, "   Length              : 17");
  EXPECT_NE(std::string(out).find("   busNum              : 0x3b\n"), std::string::npos);
  EXPECT_EQ(std::string(out).substr(std::string(out).size() - 2), "\n\n");
}

// ---- Real tables ----

// The blocks dmidecode printed, by handle: "Key" -> "Value" of each one-tab line.
struct DmiBlock {
  int type = -1;
  std::map<std::string, std::string> fields;
};

std::map<unsigned, DmiBlock> parseDmidecode(const std::string& text) {
  std::map<unsigned, DmiBlock> blocks;
  std::istringstream in(text);
  std::string line;
  DmiBlock* current = nullptr;
  while (std::getline(in, line)) {
    unsigned handle = 0;
    int type = 0;
    if (sscanf(line.c_str(), "Handle 0x%x, DMI type %d,", &handle, &type) == 2) {
      current = &blocks[handle];
      current->type = type;
      continue;
    }
    if (current == nullptr || line.size() < 2 || line[0] != '\t' || line[1] == '\t') continue;
    auto colon = line.find(": ");
    if (colon == std::string::npos) continue;
    current->fields[line.substr(1, colon - 1)] = line.substr(colon + 2);
  }
  return blocks;
}

// dmidecode's words for a missing string or UUID, in ours.
std::string asOurs(const std::string& key, const std::string& theirs) {
  if (theirs == "Not Specified") return "Undefined";
  // dmidecode: all bytes FFh is "Not Present", all 00h "Not Settable".
  if (key == "UUID" && theirs == "Not Present") return "ffffffff-ffff-ffff-ffff-ffffffffffff";
  if (key == "UUID" && theirs == "Not Settable") return "00000000-0000-0000-0000-000000000000";
  return theirs;
}

class RealTable : public Smbios, public ::testing::WithParamInterface<const char*> {};

TEST_P(RealTable, DecodesAsDmidecodeRead) {
  const std::string base = kivtest::fixturePath(std::string("smbios/real/") + GetParam());
  const std::string dump = kivtest::readFile(base + ".bin");
  const std::string printed = kivtest::readFile(base + ".dmidecode.txt");
  ASSERT_GT(dump.size(), 32u);
  ASSERT_FALSE(printed.empty());
  // dmidecode's dump holds the entry point at 0 and the table at 32; the device has it at 31.
  std::string dev = dump.substr(0, 31) + dump.substr(32);
  writeDevice(Bytes(dev.begin(), dev.end()));
  ASSERT_EQ(SmBiosInit(), 0);

  const auto blocks = parseDmidecode(printed);
  std::map<int, int> expectedCount;
  for (const auto& b : blocks) ++expectedCount[b.second.type];

  Records<DmiSystemInfo> sys(1);
  ASSERT_EQ(sys.rc, 0);
  ASSERT_EQ(sys.count, expectedCount[1]);
  for (int i = 0; i < sys.count; ++i) {
    const DmiSystemInfo& r = sys.data[i];
    const auto& f = blocks.at(r.handle).fields;
    EXPECT_EQ(r.manufacturer, asOurs("", f.at("Manufacturer")));
    EXPECT_EQ(r.productName, asOurs("", f.at("Product Name")));
    EXPECT_EQ(r.version, asOurs("", f.at("Version")));
    EXPECT_EQ(r.serialNumber, asOurs("", f.at("Serial Number")));
    EXPECT_EQ(r.uuid, asOurs("UUID", f.at("UUID")));
    EXPECT_EQ(r.skuNumber, asOurs("", f.at("SKU Number")));
    EXPECT_EQ(r.family, asOurs("", f.at("Family")));
  }

  Records<DmiSystemSlot> slots(9);
  EXPECT_EQ(slots.count, expectedCount[9]);
  for (int i = 0; i < slots.count; ++i) {
    const DmiSystemSlot& r = slots.data[i];
    const auto& f = blocks.at(r.handle).fields;
    SCOPED_TRACE(r.designation);
    EXPECT_EQ(blocks.at(r.handle).type, 9);
    EXPECT_EQ(r.designation, asOurs("", f.at("Designation")));
    if (f.count("Bus Address")) {
      EXPECT_EQ(pciAddressText(r.segmentGroupNum, r.busNum, r.devFuncNum), f.at("Bus Address"));
    }
    if (f.count("ID")) {
      EXPECT_EQ(std::to_string(r.id), f.at("ID"));
    }
  }

  Records<DmiOnboardDevicesEx> onboard(41);
  EXPECT_EQ(onboard.count, expectedCount[41]);
  const std::map<std::string, int> typeNames = {{"Other", 1}, {"Video", 3}, {"Ethernet", 5}};
  for (int i = 0; i < onboard.count; ++i) {
    const DmiOnboardDevicesEx& r = onboard.data[i];
    const auto& f = blocks.at(r.handle).fields;
    SCOPED_TRACE(r.referenceDesignation);
    EXPECT_EQ(r.referenceDesignation, asOurs("", f.at("Reference Designation")));
    EXPECT_EQ(r.deviceType, typeNames.at(f.at("Type")));
    EXPECT_EQ(std::to_string(r.deviceTypeInstance), f.at("Type Instance"));
    EXPECT_EQ(pciAddressText(r.segmentGroupNum, r.busNum, r.devFuncNum), f.at("Bus Address"));
  }
}

// The same machines with the table length in the entry point overstated, and with the data read
// ending inside the last structures: every structure that was read whole is still decoded.
TEST_P(RealTable, DeclaredLengthPastTheDataKeepsTheWholeStructures) {
  const std::string base = kivtest::fixturePath(std::string("smbios/real/") + GetParam());
  const std::string dump = kivtest::readFile(base + ".bin");
  ASSERT_GT(dump.size(), 32u);
  const std::string dev = dump.substr(0, 31) + dump.substr(32);
  auto counts = [&](const std::string& data) {
    std::vector<int> n;
    if (load(Bytes(data.begin(), data.end())) != 0) return n;
    for (int type : {1, 9, 41}) {
      void* p = nullptr;
      int count = 0;
      getSmbiosRecordsByType(type, &p, &count);
      free(p);
      n.push_back(count);
    }
    SmBiosDeinit();
    return n;
  };
  const std::vector<int> expected = counts(dev);
  ASSERT_EQ(expected.size(), 3u);
  std::string overstated = dev;
  overstated[0x16] = '\xff';
  overstated[0x17] = '\xff';
  EXPECT_EQ(counts(overstated), expected);
  // Cut the data at every byte of its second half: the counts only ever shrink, never fail.
  const size_t tableLength = static_cast<uint8_t>(dev[0x16]) | (static_cast<uint8_t>(dev[0x17]) << 8);
  const size_t end = std::min(dev.size(), 31 + tableLength);
  for (size_t size = 31 + tableLength / 2; size < end; ++size) {
    const std::vector<int> got = counts(overstated.substr(0, size));
    ASSERT_EQ(got.size(), 3u) << size;
    for (size_t i = 0; i < 3; ++i) EXPECT_LE(got[i], expected[i]) << size;
  }
}

INSTANTIATE_TEST_SUITE_P(Machines, RealTable,
                         ::testing::Values("SuperMicro-X9DBL", "Synology-RS3614xsp", "VMWare",
                                           "MSI-MS-7816"),
                         [](const ::testing::TestParamInfo<const char*>& machine) {
                           std::string name = machine.param;
                           for (char& c : name)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
