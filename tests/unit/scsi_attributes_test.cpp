// SCSI device attributes from sysfs fixture trees: the attribute readers, the block size and generic
// node scans, the serial-number and durable-name sources, the INQUIRY field parsers, and the names
// and paths that are refused.
#include "kivScsiAttributes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Logger.h"
#include "kivCPtr.h"
#include "kivTestSupport.h"

namespace {

// The trailing slash lets a device address be appended directly, so the model of 0:0:1:0 is kDev +
// "0:0:1:0" + "/device/model".
const std::string kDev = "/sys/class/scsi_device/";

// Takes over the returned C string by handing it to a kivCPtr before copying, so the caller must
// not use the pointer again. A null pointer becomes "(null)", which keeps "no result" apart from
// an empty string in the expectations.
std::string text(char* owned) {
  kivCPtr<char> p(owned);
  return p ? std::string(p.get()) : std::string("(null)");
}

// Google Test builds a new fixture object for each test, so root is new each time and addresses
// such as 0:0:1:0 can be reused between tests. The suite set-up runs once, before the first of
// them.
class ScsiAttributes : public ::testing::Test {
 protected:
  // Content is a std::string because the binary pages contain NUL bytes; pass those with an
  // explicit length, or the text ends at the first NUL.
  void attr(const std::string& address, const std::string& name, const std::string& content) {
    root.write(kDev + address + "/device/" + name, content);
  }
  // The logger is made while the process root (whose configuration turns debug lines on) is the
  // scratch root; each test's own root comes after it.
  static void SetUpTestSuite() {
    kivtest::processRoot();
    CPlusPlusLogging::Logger::getInstance();
  }
  kivtest::ScratchRoot root;
};

// The text readers cut at the first line break but keep trailing blanks, and an empty file gives
// null just as a missing one does.
TEST_F(ScsiAttributes, AttributesAsTheyStand) {
  attr("0:0:1:0", "model", "ST600MM0009     \n");
  attr("0:0:1:0", "vendor", "SEAGATE ");  // no line break
  attr("0:0:1:0", "rev", "");             // empty
  attr("0:0:1:0", "type", "0\n");
  attr("0:0:1:0", "state", "running\nsecond line\n");
  attr("0:0:2:0", "type", "5\n");
  attr("0:0:3:0", "type", "  \n");
  attr("0:0:4:0", "type", "14\n");

  EXPECT_EQ(text(get_DiskModel("0:0:1:0")), "ST600MM0009     ");
  EXPECT_EQ(text(get_DiskVendor("0:0:1:0")), "SEAGATE ");
  EXPECT_EQ(text(get_sas_DiskRev("0:0:1:0")), "(null)");
  EXPECT_EQ(text(get_DiskState("0:0:1:0")), "running");
  EXPECT_EQ(text(get_DiskState("0:0:9:0")), "(null)");  // missing

  struct {
    const char* address;
    // ~0u means that no type could be read, from a blank file or a missing one. It has to differ
    // from 0, the one type here that counts as direct access.
    unsigned type;
    bool direct;
  } const types[] = {
      {"0:0:1:0", 0, true}, {"0:0:2:0", 5, false}, {"0:0:3:0", ~0u, false},
      {"0:0:4:0", 14, false},  // read as hexadecimal it is not 0 either
      {"0:0:9:0", ~0u, false},
  };
  for (const auto& t : types) {
    EXPECT_EQ(get_DiskType(t.address), t.type) << t.address;
    EXPECT_EQ(is_direct_access_block_device(t.address), t.direct) << t.address;
  }
}

TEST_F(ScsiAttributes, BlockSizeScans) {
  // The expected size is sdb's. The entry named other sorts before sdb and would give 1, so names
  // of that kind must be passed over, and sdc would give 99.
  root.write(kDev + "0:0:1:0/device/block/sdb/size", "1172123568\n");
  root.write(kDev + "0:0:1:0/device/block/sdc/size", "99\n");
  root.write(kDev + "0:0:1:0/device/block/other/size", "1\n");
  // The older layout: the entries one level down, or named block:NAME.
  root.write(kDev + "0:0:2:0/device/block/block/sdd/size", "7814037168");
  root.write(kDev + "0:0:3:0/device/block/block:sde/size", "42\n");
  root.mkdir(kDev + "0:0:4:0/device/block/sdf");  // entry without size
  root.mkdir(kDev + "0:0:5:0/device");             // no block directory

  EXPECT_EQ(get_BlockSize("0:0:1:0"), 1172123568u);
  // 7814037168 is above 4294967295, so this also fails if the value passes through 32 bits on its
  // way. The file has no line break at its end.
  EXPECT_EQ(get_BlockSize("0:0:2:0"), 7814037168u);
  EXPECT_EQ(get_BlockSize("0:0:3:0"), 42u);
  // Two different failures: an entry whose size cannot be read gives ~0ull, while no entry at all,
  // or no such device, gives 0. A caller has to check for both values.
  EXPECT_EQ(get_BlockSize("0:0:4:0"), ~0ull);
  EXPECT_EQ(get_BlockSize("0:0:5:0"), 0u);
  EXPECT_EQ(get_BlockSize("7:0:0:0"), 0u);
}

TEST_F(ScsiAttributes, GenericNode) {
  root.mkdir(kDev + "0:0:1:0/device/scsi_generic/sg2");
  // Names are compared character by character: '1' comes before '2', so sg10 precedes sg2 although
  // its number is larger.
  root.mkdir(kDev + "0:0:1:0/device/scsi_generic/sg10");
  root.mkdir(kDev + "0:0:2:0/device/scsi_generic:sg3");
  root.mkdir(kDev + "0:0:2:0/device/scsi_generic");
  root.write(kDev + "0:0:2:0/device/scsi_generic/scsi_generic:sg3", "");
  root.mkdir(kDev + "0:0:3:0/device/scsi_generic/other");

  EXPECT_EQ(text(get_ScsiGeneric("0:0:1:0")), "sg10");  // alphabetical order
  // The result is the entry's whole name, prefix included, and not just sg3.
  EXPECT_EQ(text(get_ScsiGeneric("0:0:2:0")), "scsi_generic:sg3");
  EXPECT_EQ(text(get_ScsiGeneric("0:0:3:0")), "(null)");
  EXPECT_EQ(text(get_ScsiGeneric("0:0:4:0")), "(null)");
}

// The argument is a path relative to the sysfs tree, with or without a leading "../"; both
// spellings of the sda path must reach the same file.
TEST_F(ScsiAttributes, PciBlockSizeStaysInSys) {
  root.write("/sys/devices/pci0000:00/0000:00:17.0/ata1/block/sda/size", "500118192\n");
  root.write("/sys/block/sdb/size", "123\n");
  // This file has to exist: were a path to climb out of /sys, the result would be 42, so ~0ull
  // below shows a refusal and not merely an absent file.
  root.write("/etc/size", "42\n");  // outside /sys

  EXPECT_EQ(get_PciBlockSize("../devices/pci0000:00/0000:00:17.0/ata1/block/sda"), 500118192u);
  EXPECT_EQ(get_PciBlockSize("devices/pci0000:00/0000:00:17.0/ata1/block/sda"), 500118192u);
  EXPECT_EQ(get_PciBlockSize("block/sdb"), 123u);
  EXPECT_EQ(get_PciBlockSize("../../etc"), ~0ull);
  // Starts inside /sys, but the two parent steps after block lead from /sys/block to the root
  // directory, so checking only the beginning of the path would not be enough.
  EXPECT_EQ(get_PciBlockSize("block/../../etc"), ~0ull);
  EXPECT_EQ(get_PciBlockSize("block/missing"), ~0ull);
  EXPECT_EQ(get_PciBlockSize(nullptr), ~0ull);
}

TEST_F(ScsiAttributes, SerialNumberFromSysfsCopies) {
  // Builds a page of four header bytes (zero, page code, length with the high byte first) followed
  // by the serial. The length is given separately so that it can disagree with the text.
  auto page80 = [](const std::string& serial, unsigned length, unsigned char code = 0x80) {
    return std::string{0, static_cast<char>(code), static_cast<char>(length >> 8),
                       static_cast<char>(length)} +
           serial;
  };
  attr("0:0:1:0", "vpd_pg80", page80("  S0M1ABCD  ", 12));
  // The header claims 0x40 = 64 bytes but only 8 follow, and the result must stop at those 8.
  attr("0:0:2:0", "vpd_pg80", page80("ZA1B2C3D", 0x40));  // claims more than was read
  attr("0:0:3:0", "vpd_pg80", page80("X", 1, 0x83));
  // The page code is right, but three bytes end before the low length byte, so the header is
  // incomplete.
  attr("0:0:4:0", "vpd_pg80", std::string("\0\x80\0", 3));
  attr("0:0:5:0", "vpd_pg80", "");
  attr("0:0:6:0", "vpd_pg80", std::string(1, '\0'));  // a single byte: byte 1 is not there

  EXPECT_EQ(text(get_unit_sn_from_sysfs_vpd_pg80("0:0:1:0")), "  S0M1ABCD  ");
  EXPECT_EQ(text(get_unit_sn_from_sysfs_vpd_pg80("0:0:2:0")), "ZA1B2C3D");
  EXPECT_EQ(text(get_unit_sn_from_sysfs_vpd_pg80("0:0:3:0")), "(null)");
  EXPECT_EQ(text(get_unit_sn_from_sysfs_vpd_pg80("0:0:4:0")), "(null)");
  EXPECT_EQ(text(get_unit_sn_from_sysfs_vpd_pg80("0:0:5:0")), "(null)");
  EXPECT_EQ(text(get_unit_sn_from_sysfs_vpd_pg80("0:0:6:0")), "(null)");
  EXPECT_EQ(text(get_unit_sn_from_sysfs_vpd_pg80("0:0:9:0")), "(null)");
  // The logger was set up under the process root, so its debug lines are found there and not under
  // this test's own root.
  const std::string debug = kivtest::debugLogOf(kivtest::processRoot());
  // The numbers are the bytes read and the page code found: 4 header bytes + 1 serial byte = 5,
  // and 0x83 = 131.
  EXPECT_NE(debug.find("Unable to extract disk serial number from sysfs VPD page 80. (5, 131)"),
            std::string::npos);
  // From the single-byte file: one byte read, and the absent page code is reported as 0.
  EXPECT_NE(debug.find("Unable to extract disk serial number from sysfs VPD page 80. (1, 0)"),
            std::string::npos);
  EXPECT_NE(debug.find("Unable to retrieve sysfs VPD page 80."), std::string::npos);

  // Blanks with the additional length in byte 4 and a 20-character serial in bytes 36 to 55, so
  // size must be at least 56.
  auto inquiry = [](size_t size, unsigned char additional) {
    std::string b(size, ' ');
    b[0] = 0;
    b[4] = static_cast<char>(additional);
    b.replace(36, 20, "WD-WMAYP0123456     ");
    return b;
  };
  // This file and the next differ only in byte 4. An additional length of 51 gives null and 52
  // gives the serial, which pins the limit from both sides.
  attr("0:0:1:0", "inquiry", inquiry(56, 51));
  attr("0:0:2:0", "inquiry", inquiry(56, 52));
  attr("0:0:3:0", "inquiry", inquiry(96, 91));
  // Byte 4 is 'x' = 120, a large enough additional length, but the file ends at byte 39, inside
  // the serial field.
  attr("0:0:4:0", "inquiry", std::string(40, 'x'));
  EXPECT_EQ(text(get_unit_sn_from_sysfs_inquiry("0:0:1:0")), "(null)");
  EXPECT_EQ(text(get_unit_sn_from_sysfs_inquiry("0:0:2:0")), "WD-WMAYP0123456     ");
  EXPECT_EQ(text(get_unit_sn_from_sysfs_inquiry("0:0:3:0")), "WD-WMAYP0123456     ");
  EXPECT_EQ(text(get_unit_sn_from_sysfs_inquiry("0:0:4:0")), "(null)");
  EXPECT_EQ(text(get_unit_sn_from_sysfs_inquiry("0:0:9:0")), "(null)");
}

TEST_F(ScsiAttributes, DurableNameFromPage83) {
  const std::string naa("\x60\x05\x07\x60\x80\x81\x00\x0f\x10\x00\x00\x00\x00\x00\x00\x42", 16);
  // Four page header bytes, four descriptor header bytes and the 16 bytes of naa make 24, so the
  // identifier lies in bytes 8 to 23 and the true page length is 24 - 4 = 20. The resize then cuts
  // or pads the page to the wanted size.
  auto page83 = [&](unsigned char code, unsigned length, size_t size) {
    std::string b = std::string{0, static_cast<char>(code), static_cast<char>(length >> 8),
                                static_cast<char>(length), 0x01, 0x03, 0x00, 0x10} +
                    naa;
    b.resize(size, '\0');
    return b;
  };
  root.write("/sys/block/sda/device/vpd_pg83", page83(0x83, 20, 24));
  root.write("/sys/block/sdb/device/vpd_pg83", page83(0x80, 20, 24));
  root.write("/sys/block/sdc/device/vpd_pg83", page83(0x83, 20, 20));  // cut before byte 23
  root.write("/sys/block/sdd/device/vpd_pg83", page83(0x83, 8, 24));   // page ends at byte 11
  root.write("/sys/block/sde/device/vpd_pg83", page83(0x83, 20, 5));

  // The 16 bytes come out as 32 upper-case hexadecimal digits with no separators.
  EXPECT_EQ(text(get_durableName_from_block_vpd_pg83("sda")), "600507608081000F1000000000000042");
  // Failure here is an empty string, not null as with the serial readers; text() would show null
  // as "(null)".
  for (const char* name : {"sdb", "sdc", "sdd", "sde", "sdz"})
    EXPECT_EQ(text(get_durableName_from_block_vpd_pg83(name)), "") << name;
}

TEST_F(ScsiAttributes, NamesThatLeaveTheClassDirectoryAreRefused) {
  // Files the refused names would reach.
  root.write("/sys/class/device/model", "OUTSIDE\n");
  // Type 0 is deliberate: if the name got through, the device would be reported as direct access.
  root.write("/sys/class/device/type", "0\n");
  root.write("/sys/class/device/block/sda/size", "77\n");
  root.mkdir("/sys/class/device/scsi_generic/sg0");
  // The literal is split because B, A and D are hexadecimal digits and would otherwise be read as
  // part of the \x03 escape. The result is a well-formed page with a three-byte serial.
  root.write("/sys/class/device/vpd_pg80", std::string("\0\x80\0\x03" "BAD", 7));
  root.write("/sys/sda/device/vpd_pg83", std::string(24, '\x83'));
  attr("0:0:1:0", "model", "INSIDE\n");

  // With "/device/model" appended, ".." resolves to /sys/class/device/model, and "../device/.."
  // ends at the same file.
  for (const char* name : {"..", ".", "", "0:0:1:0/..", "../device/..", "0:0:1:0/../../device"}) {
    EXPECT_EQ(text(get_DiskModel(name)), "(null)") << name;
    EXPECT_EQ(get_DiskType(name), ~0u) << name;
    EXPECT_FALSE(is_direct_access_block_device(name)) << name;
    // A refused name gives 0, the same as an absent device, and not ~0ull.
    EXPECT_EQ(get_BlockSize(name), 0u) << name;
    EXPECT_EQ(text(get_ScsiGeneric(name)), "(null)") << name;
    EXPECT_EQ(text(get_unit_sn_from_sysfs_vpd_pg80(name)), "(null)") << name;
  }
  EXPECT_EQ(text(get_DiskModel(nullptr)), "(null)");
  EXPECT_EQ(text(get_durableName_from_block_vpd_pg83("../sda")), "");
  // An ordinary address must still be read after the refusals.
  EXPECT_EQ(text(get_DiskModel("0:0:1:0")), "INSIDE");
}

TEST_F(ScsiAttributes, PathsStayWithinTheirBound) {
  // "/sys/class/scsi_device/" + name + "/device/model" is 254 characters with a 218-character name:
  // the longest path. One more character and the path is refused; cut to the bound it would name
  // ".../device/mode", which exists here.
  const std::string fits(218, 'a');
  const std::string over(219, 'b');
  attr(fits, "model", "RIGHT\n");
  attr(over, "model", "RIGHT\n");
  attr(over, "mode", "WRONG\n");
  EXPECT_EQ(text(get_DiskModel(fits.c_str())), "RIGHT");
  EXPECT_EQ(text(get_DiskModel(over.c_str())), "(null)");

  // The block size path grows by the entry name and "/size".
  const std::string address(200, 'c');
  root.write(kDev + address + "/device/block/sd" + std::string(20, 'x') + "/size", "5\n");
  root.write(kDev + address + "/device/block/sd" + std::string(20, 'x') + "/siz", "6\n");
  // The directory path still fits, so the entry is found; with "/size" the path is 23 + 200 + 14 +
  // 22 + 5 = 264 characters, over the 254 allowed. Hence ~0ull and not 0.
  EXPECT_EQ(get_BlockSize(address.c_str()), ~0ull);  // too long to read
  const std::string shorter(180, 'd');
  root.write(kDev + shorter + "/device/block/sd" + std::string(20, 'x') + "/size", "5\n");
  // Twenty characters fewer make 244, which fits.
  EXPECT_EQ(get_BlockSize(shorter.c_str()), 5u);
}

TEST(InquiryFields, Table) {
  // Builds the 36-byte standard INQUIRY data: vendor at byte 8, product at 16, revision at 32.
  auto data = [](const std::string& vendor, const std::string& product, const std::string& rev) {
    std::string b(36, '\0');
    // 0x65 is 3 << 5 | 5, so a type parser that does not mask off the upper three bits would
    // return 101 instead of 5.
    b[0] = 0x65;  // qualifier 3, type 5
    b[4] = 31;    // additional length: the 36 bytes hold the three fields
    // Each field exactly its width (longer text cut).
    b.replace(8, 8, vendor.substr(0, 8).append(8 - std::min<size_t>(8, vendor.size()), ' '));
    // The min keeps the unsigned subtraction from wrapping: text longer than 16 gets no padding
    // instead of a huge count.
    b.replace(16, 16, product.substr(0, 16).append(16 - std::min<size_t>(16, product.size()), ' '));
    b.replace(32, 4, rev.substr(0, 4).append(4 - std::min<size_t>(4, rev.size()), ' '));
    return b;
  };
  struct {
    std::string inquiry;
    const char* vendor;
    const char* product;
    const char* rev;
  } const rows[] = {
      {data("ATA     ", "ST9100821AS     ", "3.CM"), "ATA", "ST9100821AS", "3.CM"},
      {data("        ", "                ", "    "), "", "", ""},
      {data("  ABCD  ", "  X Y           ", "AB1 "), "ABCD", "X Y", "AB1"},
      {data(std::string("SEAGATE\0", 8), std::string("ST600\0\0\0\0\0\0\0\0\0\0\0", 16), std::string("AB1\0", 4)),
       "SEAGATE", "ST600", "AB1"},
  };
  // Blanks are removed at both ends and NULs at the end, but inner blanks stay: "  X Y  " gives "X
  // Y". An all-blank field gives an empty string, not null.
  for (const auto& r : rows) {
    EXPECT_EQ(text(inq_parse_vendor(r.inquiry.c_str())), r.vendor);
    EXPECT_EQ(text(inq_parse_prodID(r.inquiry.c_str())), r.product);
    EXPECT_EQ(text(inq_parse_rev(r.inquiry.c_str(), 4)), r.rev);
    EXPECT_EQ(inq_parse_type(r.inquiry.c_str()), 5);
  }
  const std::string d = data("V", "P", "R1234");
  EXPECT_EQ(text(inq_parse_rev(d.c_str(), 0)), "");
  // A longer revision field ends where the data does, not in the bytes after it.
  EXPECT_EQ(text(inq_parse_rev((d + "XXXX").c_str(), 8)), "R123");
  EXPECT_EQ(text(inq_parse_vendor(nullptr)), "(null)");
  EXPECT_EQ(text(inq_parse_prodID(nullptr)), "(null)");
  EXPECT_EQ(text(inq_parse_rev(nullptr, 4)), "(null)");
  // Null data gives type 0, which a caller cannot tell from a real type 0.
  EXPECT_EQ(inq_parse_type(nullptr), 0);
}

}  // namespace
