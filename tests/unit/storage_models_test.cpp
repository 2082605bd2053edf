// Supported-model tables, their lookups and the text and number helpers of storage discovery.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kivStorageModels.h"

// Pins the table sizes and text widths, so adding a row fails here until the expected counts are
// raised too. Models must be unique because the drive lookup goes by model and takes the first
// match, which would leave a second row with the same model unreachable.
TEST(StorageModelTables, Layout) {
  EXPECT_EQ(MAX_STORAGE_HBA_LIST, 8u);
  EXPECT_EQ(MAX_STORAGE_DRIVE_LIST, 58u);
  std::set<std::string> models;
  for (size_t i = 0; i < MAX_STORAGE_DRIVE_LIST; ++i) {
    const auto& row = gStorageDriveList[i];
    EXPECT_LE(std::strlen(row.model), 13u) << i;
    EXPECT_LE(std::strlen(row.partNumber), 10u) << i;
    EXPECT_LE(std::strlen(row.description), 38u) << i;
    EXPECT_GT(std::strlen(row.partNumber), 0u) << i;
    EXPECT_TRUE(models.insert(row.model).second) << "duplicate model " << row.model;
  }
  // Strictly less, so that the longest part number still leaves room for its terminating null in a
  // buffer of this size.
  for (size_t i = 0; i < MAX_STORAGE_HBA_LIST; ++i)
    EXPECT_LT(std::strlen(gStorageHbaList[i].partNumber), KIV_HBA_PART_NUMBER_BUFFER);
}

TEST(StorageModelTables, ControllerModelLookup) {
  struct Case {
    // Each id holds the device in its upper 16 bits and the vendor in its lower 16: 0x005D1000 is
    // device 0x005D of vendor 0x1000. A board with no row of its own falls back to the chipset's
    // general row, as 0x12345678 does.
    unsigned long chipset, board;
    // Family filter. Both 0xFF and 0 let the family 2 row through, so 0 means no filter, not
    // nothing allowed.
    uint8_t mask;
    const char* model;  // null: no row
    uint8_t family;
  } cases[] = {
      {0x005D1000, 0x93631000, 0xFF, "Broadcom / LSI MegaRAID SAS 9361-4i Controller", 2},
      {0x005D1000, 0x12345678, 0xFF, "Broadcom / LSI MegaRAID SAS-3 3108 [Invader]", 2},
      {0x005D1000, 0, 0xFF, "Broadcom / LSI MegaRAID SAS-3 3108 [Invader]", 2},
      {0x005D1000, 0x93631000, 0, "Broadcom / LSI MegaRAID SAS 9361-4i Controller", 2},
      {0x005D1000, 0x93631000, KIV_STORAGE_FAMILY_SATA_RAID, nullptr, 0},
      {0x005D1000, 0x93631000, KIV_STORAGE_FAMILY_SMARTRAID, nullptr, 0},
      {0x28268086, 0xABCD8086, KIV_STORAGE_FAMILY_SATA_RAID,
       "Intel C600/X79 series chipset SATA RAID Controller", 1},
      {0x028F9005, 0x08049005, 0xFF, "Adaptec SmartRAID 3154-8e Controller", 4},
      {0x028F9005, 0x06089005, 0xFF, "Adaptec SmartRAID 3162-8i /e Controller", 4},
      {0x028F9005, 0x13809005, 0xFF, "Adaptec SmartRAID 3154-16i Controller", 4},
      {0x028F9005, 0x12009005, KIV_STORAGE_FAMILY_SMARTRAID, "Adaptec SmartRAID 3154-24i Controller", 4},
      {0x028F9005, 0x00000001, 0xFF, "Adaptec Smart Storage PQI 12G SAS/PCIe 3 Controller", 4},
      {0x028F9005, 0x12009005, KIV_STORAGE_FAMILY_MEGARAID, nullptr, 0},
      {0x10001000, 0, 0xFF, nullptr, 0},
      // Whole unsigned values: bits above 32 do not match a 32-bit row.
      {0x1005D1000ul, 0, 0xFF, nullptr, 0},
  };
  for (const auto& c : cases) {
    // 0xEE is no expected family, so the rows expecting 0 prove that a miss also writes the
    // output.
    uint8_t family = 0xEE;
    const char* model = getStorageControllerModel(c.chipset, c.board, c.mask, &family);
    if (c.model == nullptr) {
      EXPECT_EQ(model, nullptr) << std::hex << c.chipset << " " << c.board;
    } else {
      ASSERT_NE(model, nullptr) << std::hex << c.chipset << " " << c.board;
      EXPECT_STREQ(model, c.model);
    }
    EXPECT_EQ(family, c.family) << std::hex << c.chipset << " " << c.board;
    // Compares addresses, not text: a null family pointer is accepted and must lead to the very
    // same table string.
    EXPECT_EQ(getStorageControllerModel(c.chipset, c.board, c.mask, nullptr), model);
  }
  // With mask SATA RAID only row 0 can match, whatever the ids.
  for (size_t i = 0; i < MAX_STORAGE_HBA_LIST; ++i) {
    const auto& row = gStorageHbaList[i];
    const char* model = getStorageControllerModel(row.chipsetID, row.boardID, KIV_STORAGE_FAMILY_SATA_RAID, nullptr);
    if (i == 0)
      EXPECT_EQ(model, gStorageHbaList[0].model);
    else
      EXPECT_EQ(model, nullptr) << i;
  }
}

// Unlike the model lookup, the part number lookup has no fallback to the chipset's general row: an
// unknown board gives an empty string. The optional buffer receives a copy on a match and is left
// as it was on a miss.
TEST(StorageModelTables, PartNumbers) {
  EXPECT_EQ(getHBAPartNumber(0x005D1000, 0x93631000, nullptr), gStorageHbaList[1].partNumber);
  EXPECT_FALSE(getHBAPartNumber(0x005D1000, 0x93631000, nullptr).empty());
  // Row 2's board 0 matches only board 0 here.
  EXPECT_EQ(getHBAPartNumber(0x005D1000, 0x11111000, nullptr), "");
  EXPECT_EQ(getHBAPartNumber(0x005D1000, 0, nullptr), "");
  EXPECT_EQ(getHBAPartNumber(0x028F9005, 0x13809005, nullptr), gStorageHbaList[5].partNumber);

  char out[KIV_HBA_PART_NUMBER_BUFFER];
  std::memset(out, 'x', sizeof out);
  std::string returned = getHBAPartNumber(0x028F9005, 0x12009005, out);
  EXPECT_EQ(returned, gStorageHbaList[6].partNumber);
  EXPECT_STREQ(out, gStorageHbaList[6].partNumber);
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(getHBAPartNumber(0x12345678, 0, out), "");
  EXPECT_EQ(out[0], 'x');  // untouched without a match

  const auto& row = gStorageDriveList[5];
  // The lookup is given no buffer size, so the caller must provide enough room; Layout limits
  // these part numbers to 10 characters.
  char drive[33];
  std::memset(drive, 'y', sizeof drive);
  EXPECT_EQ(getDiskPartNumber(row.model, drive), row.partNumber);
  EXPECT_STREQ(drive, row.partNumber);
  std::string model = row.model;
  struct Case {
    // The model must match exactly, with no trimming and no prefix match. The last entry has one
    // embedded null more than the model, so it misses only if the full string length is compared;
    // a C string comparison would stop at the null and match.
    std::string model;
  } misses[] = {{model + " "}, {" " + model}, {model.substr(0, model.size() - 1)}, {""},
                {std::string(row.model) + std::string(1, '\0')}};
  for (const auto& c : misses) {
    std::memset(drive, 'y', sizeof drive);
    EXPECT_EQ(getDiskPartNumber(c.model, drive), "") << "[" << c.model << "]";
    EXPECT_EQ(drive[0], 'y');
  }
  // This needs a model with at least one capital letter in the chosen row; otherwise the lowered
  // copy would equal the model and be found.
  std::string lower = model;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(getDiskPartNumber(lower, nullptr), "");
  // Every row is found by its own model, first match first.
  for (size_t i = 0; i < MAX_STORAGE_DRIVE_LIST; ++i)
    EXPECT_EQ(getDiskPartNumber(gStorageDriveList[i].model, nullptr), gStorageDriveList[i].partNumber);
}

// The vendor is the low 16 bits, written as lower-case hex without leading zeros: 0x00000E11 gives
// "e11" and 0xFFFF0000 gives "0".
TEST(StorageStringFunctions, ControllerVendorID) {
  struct Case {
    uint32_t id;
    const char* text;
  } cases[] = {{0x28268086, "8086"}, {0x00000E11, "e11"}, {0x005D1000, "1000"},
               {0xFFFF0000, "0"},    {0x1234ABCD, "abcd"}, {0x00000001, "1"}};
  for (const auto& c : cases) {
    // Earlier content shows that the result replaces the string instead of being appended to it.
    std::string out = "previous";
    getControllerVendorID(c.id, out);
    EXPECT_EQ(out, c.text) << std::hex << c.id;
  }
}

// A hit is a slash, exactly four hex digits and a colon, and the result points at the slash.
// "/pci0000:00" is passed over because its name does not start with hex digits, and nothing after
// the colon is checked.
TEST(StorageStringFunctions, PciLocationSearch) {
  const char* path =
      "../../devices/pci0000:00/0000:00:03.0/0000:03:00.0/host2/scsi_host/host2";
  const char* hit = strstr_pcilocation(path);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(std::string(hit, 13), "/0000:00:03.0");
  // Walking one character past each hit visits every address; the last is nearest the host.
  std::vector<std::string> found;
  // Passing p itself instead of p + 1 would find the same slash again and never end.
  for (const char* p = strstr_pcilocation(path); p != nullptr; p = strstr_pcilocation(p + 1))
    found.push_back(std::string(p + 1, 12));
  EXPECT_EQ(found, (std::vector<std::string>{"0000:00:03.0", "0000:03:00.0"}));

  struct Case {
    const char* text;
    long offset;  // -1: none
  } cases[] = {{"/abcd:", 0},       {"x/ABCD:1", 1},  {"/abc:", -1},   {"/abcde:", -1},
               {"/0000", -1},       {"0000:00:1f.2", -1}, {"", -1},   {"//0000:", 1},
               {"/pci0000:00/", -1}, {"/gggg:", -1}};
  for (const auto& c : cases) {
    const char* r = strstr_pcilocation(c.text);
    EXPECT_EQ(r == nullptr ? -1 : r - c.text, c.offset) << c.text;
  }
  // The cast settles whether the const or the writable form is meant, which a bare nullptr leaves
  // open.
  EXPECT_EQ(strstr_pcilocation(static_cast<const char*>(nullptr)), nullptr);
  char writable[] = "/sys/0000:5e:00.0";
  char* w = strstr_pcilocation(writable);
  EXPECT_EQ(w, writable + 4);
}

// Trimming works in place: the tail is cut in the caller's buffer and the result points into it,
// here at offset 2. Text must therefore be writable, and the returned pointer has to be used,
// since the original still starts with the blanks.
TEST(StorageStringFunctions, TrimSurroundingWhitespace) {
  char text[] = "  ab c \n";
  char* r = trim_surrounding_whitespace(text);
  EXPECT_EQ(r, text + 2);
  EXPECT_STREQ(r, "ab c");
  EXPECT_EQ(text[0], ' ');  // leading blanks stay in the buffer
  char blank[] = " \t \n";
  EXPECT_EQ(trim_surrounding_whitespace(blank), blank);
  EXPECT_STREQ(blank, "");
  char empty[] = "";
  EXPECT_EQ(trim_surrounding_whitespace(empty), empty);
  char plain[] = "abc";
  EXPECT_EQ(trim_surrounding_whitespace(plain), plain);
  EXPECT_STREQ(plain, "abc");
}

// Offset and count are in 16-bit words and the two bytes of each word are swapped: 61 42 63 44
// becomes 42 61 44 63. Two words write exactly four bytes and no terminator, as the untouched 0x7F
// in the fifth place shows, so the caller must end the string.
TEST(StorageStringFunctions, AtaString) {
  const unsigned char identify[] = {0x61, 0x42, 0x63, 0x44, 0x65, 0x46};
  char out[8];
  std::memset(out, 0x7F, sizeof out);
  EXPECT_EQ(get_ata_string(out, identify, 0, 2), 0);
  EXPECT_EQ(std::vector<char>(out, out + 5), (std::vector<char>{0x42, 0x61, 0x44, 0x63, 0x7F}));
  std::memset(out, 0x7F, sizeof out);
  get_ata_string(out, identify, 1, 2);
  EXPECT_EQ(std::vector<char>(out, out + 5), (std::vector<char>{0x44, 0x63, 0x46, 0x65, 0x7F}));
  std::memset(out, 0x7F, sizeof out);
  get_ata_string(out, identify, 0, 0);
  EXPECT_EQ(out[0], 0x7F);
}

// Each kind of failure has its own code: -6 for null or empty text, -7 for characters left over,
// -5 and -4 for numbers beyond int, -2 and -1 for numbers beyond long. The prefix picks the base,
// so "010" is 8, and "0x" fails because its x is left over after the 0.
TEST(StorageStringFunctions, StringToInt) {
  struct Case {
    const char* text;
    int result;
    int value;  // expected value on success
  } cases[] = {
      {"", -6, 0},
      {"12 ", -7, 0},
      {"12abc", -7, 0},
      {"abc", -7, 0},
      {" ", -7, 0},
      {"0x", -7, 0},
      {"4294967296", -5, 0},
      {"2147483648", -5, 0},
      {"-2147483649", -4, 0},
      {"-99999999999999999999", -1, 0},
      {"99999999999999999999", -2, 0},
      {"0x10", 0, 16},
      {" -8", 0, -8},
      {"010", 0, 8},
      {"+42", 0, 42},
      {"2147483647", 0, INT_MAX},
      {"-2147483648", 0, INT_MIN},
      {"0", 0, 0},
      {"09", -7, 0},  // octal: 9 is not a digit
  };
  for (const auto& c : cases) {
    // 12345 is no row's value, so a failed conversion that still wrote to the output would show.
    int value = 12345;
    EXPECT_EQ(string_to_int(c.text, value), c.result) << "[" << c.text << "]";
    EXPECT_EQ(value, c.result == 0 ? c.value : 12345) << "[" << c.text << "]";
  }
  int value = 1;
  EXPECT_EQ(string_to_int(nullptr, value), -6);
  EXPECT_EQ(value, 1);
}

// A zero operand yields the other one, and two zeros yield 0. LONG_MIN with -1 needs care in the
// implementation, because that quotient overflows long and the remainder is undefined in C++.
TEST(StorageStringFunctions, Gcd) {
  struct Case {
    long a, b, gcd;
  } cases[] = {{0, 10, 10}, {3600, 10, 10}, {45, 10, 5}, {7, 10, 1}, {10, 0, 10},
               {0, 0, 0},   {12, 18, 6},    {18, 12, 6}, {LONG_MIN, -1, -1}, {86400, 10, 10}};
  for (const auto& c : cases) EXPECT_EQ(compute_gcd(c.a, c.b), c.gcd) << c.a << "," << c.b;
}
