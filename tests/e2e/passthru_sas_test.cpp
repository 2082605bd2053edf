// The SCSI drive queries against simulated SAS drives (sim/sgdev): each query as a table of replies,
// malformed and truncated pages among them, the failures every query shares, the requests as they
// reach the device, and the caller's descriptor, which no query opens, closes or keeps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "Logger.h"
#include "kivCPtr.h"
#include "kivScsiAttributes.h"
#include "kivScsiQueries.h"
#include "kivSgDev.h"

namespace {

// The comma expression calls the preload helper while static objects are initialised, before any
// test runs; the value true is only there to give the constant an initialiser. Whether the preload
// took effect is checked separately in SetUp.
const bool kPreloaded = (kivtest::ensureSgDevPreloaded(), true);

// Healthy drive that every test starts from. Extra fixture lines go after these, and a later line
// wins over an earlier one: "rotation 7200" in a case turns the expected 10000 into 7200. Several
// expected values derive from here: 1172123568 blocks make the last block address 1172123567, and
// 1234567 power-on minutes are 20576 whole hours.
const char* const kBase =
    "type sas\n"
    "vendor SEAGATE\n"
    "product ST600MM0009\n"
    "revision N004\n"
    "serial S0M1ABCD\n"
    "naa 5000c500a1b2c3d4\n"
    "rotation 10000\n"
    "blocks 1172123568\n"
    "protocol 6\n"
    "temperature 34\n"
    "reference-temperature 68\n"
    "ie-temperature 35\n"
    "power-on-minutes 1234567\n"
    "wear 3\n"
    "defects 10\n";

// The count is in bytes and each byte takes two hex digits, so zeros(8) yields sixteen characters,
// the size of one block descriptor in the replies below.
std::string zeros(size_t n) { return std::string(2 * n, '0'); }

// Hands the string to a kivCPtr and turns it into comparable text. The brackets keep trailing
// blanks visible and tell an empty string, "[]", from a null pointer, "NULL".
std::string str(char* owned) {
  kivCPtr<char> p(owned);
  return p ? "[" + std::string(p.get()) + "]" : "NULL";
}

// Each query with its result as a text, and what it answers when the call itself fails.
enum class Kind { Status, CallFailsMinusOne, Pointer, Unsigned };
// One row of the query list. The run function reduces integers, strings and page copies to text so
// that one loop can compare them all, and kind selects which failure answer
// FailuresEveryQueryShares expects.
struct Query {
  const char* name;
  Kind kind;
  std::function<std::string(int)> run;
};

// Yields "size:current:reference". The size is the big-endian page length in bytes 2 and 3 plus
// the 4 header bytes, so a length of 000c gives 16, and the base drive answers "16:34:68". The
// bytes are read as unsigned because a plain char of 0x80 or more could be sign-extended and spoil
// the sum.
std::string temperaturePage(int fd) {
  kivCPtr<char> page(get_sas_temp(fd));
  if (!page) return "NULL";
  const unsigned char* b = reinterpret_cast<const unsigned char*>(page.get());
  return std::to_string(((b[2] << 8) | b[3]) + 4) + ":" + std::to_string(sas_parse_current(page.get())) +
         ":" + std::to_string(sas_parse_mcot(page.get()));
}

// Joins the copy's length, its three text fields and the device type. The base drive gives "len=95
// [SEAGATE][ST600MM0009][N004]0"; a peripheral byte of 0x0e changes only the last number, to 14.
std::string inquiryText(int fd) {
  kivCPtr<char> inq(get_identify_info(fd));
  if (!inq) return "NULL";
  // Byte 4 counts the bytes that follow it, so the whole reply has byte 4 + 5 bytes while the copy
  // holds one fewer: 91 in byte 4 gives 95.
  const size_t t = static_cast<unsigned char>(inq.get()[4]) + 4u;
  return "len=" + std::to_string(t) + " " + str(inq_parse_vendor(inq.get())) +
         str(inq_parse_prodID(inq.get())) + str(inq_parse_rev(inq.get(), 4)) +
         std::to_string(inq_parse_type(inq.get()));
}

// The names are the keys that the case tables use, so renaming one means changing its rows too.
// Defect data appears twice because the list format is an argument: 08h and 0Ch go out as
// different commands. A query added here also joins the shared-failure and descriptor tests, which
// walk the whole list.
const std::vector<Query>& queries() {
  // Built on the first call and kept for the life of the process, so the references that query()
  // returns stay valid.
  static const std::vector<Query> q = {
      {"get_unit_temp", Kind::Status, [](int fd) { return std::to_string(get_unit_temp(fd)); }},
      {"get_sas_health", Kind::Status, [](int fd) { return std::to_string(get_sas_health(fd)); }},
      {"get_sas_temp", Kind::Pointer, temperaturePage},
      {"get_sas_ssd_wear", Kind::Status, [](int fd) { return std::to_string(get_sas_ssd_wear(fd)); }},
      {"get_sas_pwron", Kind::Status, [](int fd) { return std::to_string(get_sas_pwron(fd)); }},
      {"get_identify_info", Kind::Pointer, inquiryText},
      {"get_disk_capacity", Kind::Unsigned, [](int fd) { return std::to_string(get_disk_capacity(fd)); }},
      {"get_defect_data_size(08)", Kind::Unsigned,
       [](int fd) { return std::to_string(get_defect_data_size(fd, 0x08)); }},
      {"get_defect_data_size(0c)", Kind::Unsigned,
       [](int fd) { return std::to_string(get_defect_data_size(fd, 0x0C)); }},
      {"get_unit_speed", Kind::Status, [](int fd) { return std::to_string(get_unit_speed(fd)); }},
      {"is_unit_smart", Kind::CallFailsMinusOne, [](int fd) { return std::to_string(is_unit_smart(fd)); }},
      {"is_unit_ssd", Kind::CallFailsMinusOne, [](int fd) { return std::to_string(is_unit_ssd(fd)); }},
      {"get_scsi_disk_medium_rotation_rate", Kind::Status,
       [](int fd) { return std::to_string(get_scsi_disk_medium_rotation_rate(fd)); }},
      {"get_scsi_transport_protocol", Kind::Status,
       [](int fd) { return std::to_string(get_scsi_transport_protocol(fd)); }},
      {"get_unit_sn_from_device_vpd_pg80", Kind::Pointer,
       [](int fd) { return str(get_unit_sn_from_device_vpd_pg80(fd)); }},
      {"get_unit_sn_from_device_inquiry", Kind::Pointer,
       [](int fd) { return str(get_unit_sn_from_device_inquiry(fd)); }},
  };
  return q;
}

const Query& query(const std::string& name) {
  for (const Query& q : queries())
    if (name == q.name) return q;
  // A fatal assertion cannot be used in a function that returns a value, so a misspelt name is
  // recorded as a failure and the first query is returned to keep the caller going.
  ADD_FAILURE() << "no query " << name;
  return queries()[0];
}

// Holds at most one open drive at a time. Tests pass its descriptor to the queries, but only
// openDrive and closeDrive change it, and TearDown releases it even when a test stops at a fatal
// assertion.
class SasDrive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kivtest::processRoot();
    CPlusPlusLogging::Logger::getInstance();
  }
  // A fatal failure in SetUp keeps the test body from running, so no query is sent when the
  // simulated device is absent.
  void SetUp() override { ASSERT_TRUE(kivtest::sgDevLoaded()) << "libsgdev.so is not preloaded"; }
  void TearDown() override { closeDrive(); }

  // (Re)writes the drive and opens it as the storage framework opens a generic node.
  int openDrive(const std::string& extra) {
    // The previous descriptor is closed before the drive is rewritten; otherwise the assignment to
    // fd_ below would lose it and each table row would leak one.
    closeDrive();
    // The extra lines must come last, since that is what lets them override the base values.
    node_ = kivtest::writeSgDrive(kivtest::processRoot(), "/dev/sg-sas", std::string(kBase) + extra);
    fd_ = ::open(node_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
    return fd_;
  }
  void closeDrive() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the drive as closed, which makes a second call harmless: openDrive closes before it
    // opens, and TearDown closes again at the end.
    fd_ = -1;
  }
  // Reads the log anew on each call. It keeps the requests of earlier drives, so callers note its
  // size first and look only at the lines added after that.
  static std::vector<std::string> requests() {
    return kivtest::sgDevLog(kivtest::processRoot(), "sg-sas");
  }

  std::string node_;
  int fd_ = -1;
};

// One reply and its answer. The query field must match a name in queries(), and expected is the
// text that the query's run function produces.
struct Case {
  const char* query;
  std::string extra;  // fixture lines on top of the base drive
  std::string expected;
};

// Rows starting with "on" replace the reply to requests whose command begins with the given hex
// digits: "data" supplies the bytes, "short" cuts the transfer to that many. Status queries answer
// -4 for a reply too short to hold the value and mostly -1 for a page that is not the one asked
// for or lacks the parameter.
TEST_F(SasDrive, RepliesTable) {
  // Some values worked out: ASC 5dh and ASCQ 10h form 5d10h, which is 23824. A defect list of 28h,
  // or 40, bytes holds 10 entries of 4 bytes, or 5 of 8 bytes when the reply's format is 4.
  // 4294967296 blocks end at address 4294967295, which is also the all-ones mark of READ
  // CAPACITY(10), so that size already needs the 16-byte command. The INQUIRY serial fills bytes
  // 36 to 55, so the copy must hold 56 bytes: additional length 52 suffices and 51 does not.
  const std::vector<Case> cases = {
      // Informational exceptions page: most recent temperature.
      {"get_unit_temp", "", "35"},
      {"get_unit_temp", "ie-temperature 255\n", "-1"},
      {"get_unit_temp", "ie-temperature 0\n", "0"},
      {"get_unit_temp", "on 4d006f data 2e000008 00000304 00002300\n", "-1"},  // foreign page
      {"get_unit_temp", "on 4d006f data af000008 00000304 00002300\n", "35"},  // DS bit
      {"get_unit_temp", "on 4d006f short 10\n", "-4"},
      {"get_unit_temp", "on 4d006f data 2f000000 00000304 00002300\n", "-1"},  // zero-length page
      {"get_unit_temp", "on 4d006f data 2f000008 00000302 00002300\n", "-1"},  // parameter ends first
      {"get_unit_temp", "on 4d006f data 2f000100 00000304 00002300\n", "35"},  // longer page: cut
      // Informational exceptions page: ASC and ASCQ.
      {"get_sas_health", "", "0"},
      {"get_sas_health", "ie-asc 0x5d\nie-ascq 0x10\n", "23824"},
      {"get_sas_health", "on 4d006f short 9\n", "-4"},
      {"get_sas_health", "on 4d006f data 2e000008 00000304 5d100000\n", "-1"},
      {"get_sas_health", "on 4d006f data 2f000000 00000304 5d100000\n", "-1"},
      // Temperature page copy and its two parameters (page size:current:reference).
      {"get_sas_temp", "", "16:34:68"},
      {"get_sas_temp", "temperature 255\n", "16:-1:68"},
      {"get_sas_temp", "on 4d004d data 0d000006 00000302 0022\n", "10:34:0"},
      {"get_sas_temp", "on 4d004d data 0d00000d 00000302 0022 00010302 0044 00\n", "NULL"},
      {"get_sas_temp", "on 4d004d data 0d00010c 00000302 0022 00010302 0044\n", "NULL"},
      {"get_sas_temp", "on 4d004d short 3\n", "NULL"},
      {"get_sas_temp", "on 4d004d data 0d000000\n", "4:0:0"},
      {"get_sas_temp", "on 4d004d data 0d00000c 00010302 0022 00010302 0044\n", "16:0:68"},
      {"get_sas_temp", "on 4d004d data 0d00000c 00000301 22 000103020044 00\n", "16:0:0"},
      {"get_sas_temp", "on 4d004d data 0d00000c 00000302 0022 00010300 0044\n", "16:34:0"},
      // Solid state media page.
      {"get_sas_ssd_wear", "", "3"},
      {"get_sas_ssd_wear", "wear 200\n", "200"},
      {"get_sas_ssd_wear", "on 4d0051 check fixed 5 24 00\n", "-7"},
      {"get_sas_ssd_wear", "on 4d0051 data 1100000c 00010304 00000050 00000000\n", "255"},
      {"get_sas_ssd_wear", "on 4d0051 short 11\n", "-4"},
      {"get_sas_ssd_wear", "on 4d0051 data 11000108 00010304 00000050\n", "255"},
      {"get_sas_ssd_wear", "on 4d0051 data 11000008 00010302 00000050\n", "255"},
      // Background scan results page: power-on minutes as hours.
      {"get_sas_pwron", "", "20576"},
      {"get_sas_pwron", "on 4d0055 check fixed 5 24 00\n", "-7"},
      {"get_sas_pwron", "on 4d0055 short 11\n", "-4"},
      {"get_sas_pwron", "on 4d0055 data 16000010 0000030c 0012d687 00000000 00000000\n", "-1"},
      {"get_sas_pwron", "on 4d0055 data 15000000 0000030c 0012d687\n", "-1"},
      // Standard INQUIRY copy.
      {"get_identify_info", "", "len=95 [SEAGATE][ST600MM0009][N004]0"},
      {"get_identify_info", "peripheral 0x0e\n", "len=95 [SEAGATE][ST600MM0009][N004]14"},
      {"get_identify_info", "on 120000 data 00000612 ff000002\n", "NULL"},  // longer than the buffer
      {"get_identify_info", "on 120000 short 4\n", "NULL"},
      // Capacity: READ CAPACITY(10), then (16) beyond 32 bits.
      {"get_disk_capacity", "", "1172123567"},
      {"get_disk_capacity", "blocks 8589934592\n", "8589934591"},
      {"get_disk_capacity", "blocks 4294967296\n", "4294967295"},
      {"get_disk_capacity", "blocks 8589934592\non 9e check fixed 5 20 00\n", "0"},
      {"get_disk_capacity", "on 25 short 3\n", "0"},
      // Defect list length by format.
      {"get_defect_data_size(08)", "", "10"},
      {"get_defect_data_size(0c)", "", "10"},
      {"get_defect_data_size(08)", "on 37 data 00000028\n", "10"},
      {"get_defect_data_size(08)", "on 37 data 00040028\n", "5"},
      {"get_defect_data_size(08)", "on 37 data 00030028\n", "0"},
      {"get_defect_data_size(08)", "defects 2000\n", "2000"},  // longer than the buffer
      {"get_defect_data_size(08)", "defects 0\n", "0"},
      {"get_defect_data_size(08)", "on 37 short 3\n", "0"},
      // Rigid disk drive geometry page behind one block descriptor.
      {"get_unit_speed", "", "10000"},
      {"get_unit_speed", "rotation 7200\n", "7200"},
      {"get_unit_speed", "on 5a0004 short 37\n", "-4"},
      {"get_unit_speed",
       "on 5a0004 data 002e001000000000 841600000108" + zeros(14) + "1c200000 00000000 12340000" +
           zeros(8) + "\n",
       "-1"},  // no block descriptor: bytes 36-37 are no rate
      {"get_unit_speed",
       "on 5a0004 data 0026001000000008" + zeros(8) + "8812" + zeros(18) + "1c200000\n", "-1"},
      // Informational exceptions control page: DEXCPT.
      {"is_unit_smart", "", "1"},
      {"is_unit_smart", "dexcpt 1\n", "0"},
      {"is_unit_smart", "on 1a081c check fixed 5 24 00\n", "-7"},
      {"is_unit_smart", "on 1a081c short 3\n", "-4"},
      {"is_unit_smart", "on 1a081c data 0b001000 9c0a\n", "-4"},
      {"is_unit_smart", "on 1a081c data 17001008" + zeros(8) + "9c0a100600000000 00000001\n", "1"},
      {"is_unit_smart", "on 1a081c data 0f001000 0a0a0000 00000000 00000000\n", "0"},
      // Block device characteristics page.
      {"is_unit_ssd", "", "0"},
      {"is_unit_ssd", "rotation 1\n", "1"},
      {"is_unit_ssd", "on 1201b1 short 5\n", "-4"},
      {"is_unit_ssd", "on 1201b1 data 00b10000 00010000\n", "0"},  // zero-length page
      {"is_unit_ssd", "on 1201b1 data 00b0003c 00010000\n", "0"},
      {"get_scsi_disk_medium_rotation_rate", "", "10000"},
      {"get_scsi_disk_medium_rotation_rate", "rotation 1\n", "1"},
      {"get_scsi_disk_medium_rotation_rate", "rotation 0\n", "0"},
      {"get_scsi_disk_medium_rotation_rate", "on 1201b1 data 00b0003c 1c200000\n", "-1"},
      {"get_scsi_disk_medium_rotation_rate", "on 1201b1 data 00b10001 1c200000\n", "-1"},
      {"get_scsi_disk_medium_rotation_rate", "on 1201b1 short 5\n", "-4"},
      // Protocol-specific port page.
      {"get_scsi_transport_protocol", "", "6"},
      {"get_scsi_transport_protocol", "protocol 0\n", "0"},
      {"get_scsi_transport_protocol", "on 1a0819 data 0b000000 59060600 07d00000\n", "-1"},  // SPF
      {"get_scsi_transport_protocol", "on 1a0819 data 0b000000 19000600 07d00000\n", "-1"},
      {"get_scsi_transport_protocol", "on 1a0819 short 6\n", "-4"},
      {"get_scsi_transport_protocol", "on 1a0819 data 13001008" + zeros(8) + "19060600 07d00000\n", "6"},
      // Serial number asked of the drive.
      {"get_unit_sn_from_device_vpd_pg80", "", "[S0M1ABCD]"},
      {"get_unit_sn_from_device_vpd_pg80", "on 120180 data 00800007 20414243444546\n", "[ABCDEF]"},
      {"get_unit_sn_from_device_vpd_pg80", "on 120180 data 00800004 20202020\n", "[]"},
      {"get_unit_sn_from_device_vpd_pg80", "on 120180 data 00800040 41424344\n", "NULL"},  // cut page
      {"get_unit_sn_from_device_vpd_pg80", "on 120180 data 00830004 41424344\n", "NULL"},
      {"get_unit_sn_from_device_vpd_pg80", "on 120180 short 3\n", "NULL"},
      {"get_unit_sn_from_device_inquiry", "", "[S0M1ABCD            ]"},
      {"get_unit_sn_from_device_inquiry", "inquiry-length 56\n", "NULL"},  // additional length 51
      {"get_unit_sn_from_device_inquiry", "inquiry-length 57\n", "[S0M1ABCD            ]"},
      {"get_unit_sn_from_device_inquiry", "on 120000 short 55\n", "NULL"},
  };
  for (const Case& c : cases) {
    // Each row gets a freshly written drive, so a rule from one row cannot affect the next.
    int fd = openDrive(c.extra);
    EXPECT_EQ(query(c.query).run(fd), c.expected) << c.query << " with\n" << c.extra;
  }
}

// Standard INQUIRY replies shorter than the 36 bytes that hold vendor, product and revision, each
// with the additional length (byte 4) of what it holds. The copy keeps byte 4 + 4 bytes of the
// reply and its NUL; the field parsers read no further, so a field that the reply cuts is cut and
// one it lacks is empty. Each copy is also parsed followed by stray bytes, which a parser that
// read past it would take into its field.
TEST_F(SasDrive, ShortInquiryReplies) {
  // Builds a fixture line with an INQUIRY reply of n bytes. n must be at least 5, because byte 4
  // is written after the cut and holds n - 5.
  auto reply = [](size_t n) {
    std::string b(36, '\0');
    b[2] = 0x06;
    b[3] = 0x12;
    // The text is exactly 28 characters, 8 of vendor, 16 of product and 4 of revision, so it
    // replaces bytes 8 to 35 without changing the length. A name of another length needs its blank
    // padding adjusted.
    b.replace(8, 28, "SEAGATE ST600MM0009     N004");
    b.resize(n);
    b[4] = static_cast<char>(n - 5);
    static const char* const digits = "0123456789abcdef";
    std::string hex;
    // The loop variable is unsigned so that the shift gives an index from 0 to 15 even for bytes
    // of 80h and above.
    for (unsigned char c : b) hex += {digits[c >> 4], digits[c & 15]};
    return "on 120000 data " + hex + "\n";
  };
  // The expected fields follow from the copy holding bytes - 1 bytes. With 20, the copy ends after
  // byte 18, so the product, which starts at byte 16, is "ST6". With 31 it ends inside the
  // product's padding, and the name is still whole.
  struct Row {
    size_t bytes;
    const char* vendor;
    const char* product;
    const char* rev;
  } const rows[] = {
      {5, "", "", ""},
      {8, "", "", ""},
      {16, "SEAGATE", "", ""},
      {20, "SEAGATE", "ST6", ""},
      {31, "SEAGATE", "ST600MM0009", ""},
      {36, "SEAGATE", "ST600MM0009", "N00"},  // the copy ends before the reply's last byte
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.bytes) + " bytes");
    kivCPtr<char> inq(get_identify_info(openDrive(reply(r.bytes))));
    // Fatal, because the lines below read through the pointer.
    ASSERT_NE(inq, nullptr);
    // Uses the counted constructor since the copy contains zero bytes that would end a C string
    // early. The count takes in the n - 1 copied bytes and their closing NUL, so the stray
    // characters start right behind them.
    const std::string followed = std::string(inq.get(), r.bytes) + std::string(40, 'X');
    for (const char* copy : {static_cast<const char*>(inq.get()), followed.c_str()}) {
      EXPECT_EQ(str(inq_parse_vendor(copy)), "[" + std::string(r.vendor) + "]");
      EXPECT_EQ(str(inq_parse_prodID(copy)), "[" + std::string(r.product) + "]");
      EXPECT_EQ(str(inq_parse_rev(copy, 4)), "[" + std::string(r.rev) + "]");
      // Asking for 8 bytes of revision must give the same text as asking for 4: the end of the
      // reply sets the limit, not the requested length.
      EXPECT_EQ(str(inq_parse_rev(copy, 8)), "[" + std::string(r.rev) + "]");
      EXPECT_EQ(inq_parse_type(copy), 0);
    }
  }
}

// The rules use "*" and so hit whatever command a query sends. Only the two status columns vary;
// pointer queries answer null and unsigned ones 0 for each fault.
struct Fault {
  const char* name;
  const char* rule;
  const char* status;  // the answer of a query that returns a status
  const char* minusOne;  // of is_unit_smart and is_unit_ssd
};

// Runs every query against every fault. The two status columns differ only when the SG_IO call
// itself fails: most status queries then answer -2, while is_unit_smart and is_unit_ssd answer -1.
TEST_F(SasDrive, FailuresEveryQueryShares) {
  const std::vector<Fault> faults = {
      {"SG_IO call fails", "on * errno EIO\n", "-2", "-1"},
      {"ILLEGAL REQUEST, fixed sense", "on * check fixed 5 24 00\n", "-7", "-7"},
      {"ILLEGAL REQUEST, descriptor sense", "on * check desc 5 20 00\n", "-7", "-7"},
      {"ABORTED COMMAND, descriptor sense", "on * check desc b 00 00\n", "-9", "-9"},
      {"UNIT ATTENTION", "on * check fixed 6 29 00\n", "-3", "-3"},
      {"MEDIUM ERROR", "on * check desc 3 11 00\n", "-3", "-3"},
      {"host error", "on * host 01\n", "-3", "-3"},
      {"driver error", "on * driver 06\n", "-3", "-3"},
      {"time-out", "on * delay 90000\n", "-3", "-3"},
      {"nothing arrived", "on * short 0\n", "-4", "-4"},
  };
  for (const Fault& f : faults) {
    for (const Query& q : queries()) {
      // The drive is written again for each pair, so each query meets the fault on a newly opened
      // descriptor.
      int fd = openDrive(f.rule);
      std::string expected;
      switch (q.kind) {
        case Kind::Status: expected = f.status; break;
        case Kind::CallFailsMinusOne: expected = f.minusOne; break;
        case Kind::Pointer: expected = "NULL"; break;
        case Kind::Unsigned: expected = "0"; break;
      }
      EXPECT_EQ(q.run(fd), expected) << q.name << ": " << f.name;
    }
  }
  // Each failure leaves its debug line, a time-out among them.
  const std::string debug = kivtest::debugLogOf(kivtest::processRoot());
  // The pair in brackets is the call's return value and errno; 5 is EIO, from the first fault.
  EXPECT_NE(debug.find("IOCTL for LOG SENSE(6Fh) failed. (-1, 5)"), std::string::npos);
  // The temperature query only returns null, so this line is what tells which command failed.
  EXPECT_NE(debug.find("LOG SENSE(4Dh) command failed."), std::string::npos);
  // Host status 3 is the kernel's time-out code. The "host error" row sets 1, so this line can
  // only come from the row whose 90000 ms delay exceeds the 60000 ms limit of the requests.
  EXPECT_NE(debug.find("get_unit_speed: sgiob: info=[0x1]; masked_status=[0x0]; host_status=[0x3]"),
            std::string::npos);
  // The rotation rate lies in bytes 36 and 37 of the reply, hence a minimum of 38 bytes.
  EXPECT_NE(debug.find("IOCTL for MODE SENSE 10 returned 0 bytes. (Min expected: 38)"),
            std::string::npos);
}

// Pins the exact command bytes and transfer settings, which the reply tables cannot show, since a
// simulated reply may look right even if the request asked for something else.
TEST_F(SasDrive, RequestsAsTheDeviceSeesThem) {
  // The commands are written as hex, with the allocation length just before the final control
  // byte: 0062 in the first row is 98 and 1000 is 4096. The length field is the size of the data
  // buffer given to the driver.
  struct Framing {
    const char* query;
    std::vector<std::string> cdbs;  // in order
    const char* length;
  } const framings[] = {
      {"get_unit_temp", {"4d006f00000000006200"}, "98"},
      {"get_sas_health", {"4d006f00000000006200"}, "98"},
      {"get_sas_temp", {"4d004d00000000001000"}, "16"},
      {"get_sas_ssd_wear", {"4d005100000000001000"}, "16"},
      {"get_sas_pwron", {"4d005500000000002000"}, "32"},
      {"get_identify_info", {"12000000fc00"}, "252"},
      {"get_defect_data_size(08)", {"37000800000000100000"}, "4096"},
      {"get_defect_data_size(0c)", {"37000c00000000100000"}, "4096"},
      {"get_unit_speed", {"5a000400000000100000"}, "4096"},
      {"is_unit_smart", {"1a081c00ff00"}, "252"},
      {"is_unit_ssd", {"1201b100fc00"}, "252"},
      {"get_scsi_disk_medium_rotation_rate", {"1201b100fc00"}, "252"},
      {"get_scsi_transport_protocol", {"1a081900ff00"}, "255"},
      {"get_unit_sn_from_device_vpd_pg80", {"12018000fc00"}, "252"},
      {"get_unit_sn_from_device_inquiry", {"12000000fc00"}, "252"},
  };
  for (const auto& f : framings) {
    openDrive("");
    // Taken after the drive is opened and just before the query, so that only the query's own
    // requests are counted.
    const size_t before = requests().size();
    query(f.query).run(fd_);
    std::vector<std::string> log = requests();
    // Fatal, because the loop below indexes the new lines; it also catches a query that sends an
    // extra command.
    ASSERT_EQ(log.size(), before + f.cdbs.size()) << f.query;
    for (size_t i = 0; i < f.cdbs.size(); ++i) {
      const std::string& line = log[before + i];
      EXPECT_EQ(kivtest::sgDevField(line, "cdb"), f.cdbs[i]) << f.query;
      EXPECT_EQ(kivtest::sgDevField(line, "len"), f.length) << f.query;
      EXPECT_EQ(kivtest::sgDevField(line, "dir"), "-3") << f.query;  // from the device
      // In milliseconds, as SG_IO takes it, so one minute per command.
      EXPECT_EQ(kivtest::sgDevField(line, "timeout"), "60000") << f.query;
      EXPECT_EQ(kivtest::sgDevField(line, "sb"), "32") << f.query;
    }
  }
  // READ CAPACITY(16) only after READ CAPACITY(10) reported all ones.
  openDrive("blocks 8589934592\n");
  // This drive's last block address, 8589934591, does not fit in 32 bits, so the short command can
  // only report all ones and two requests are expected.
  size_t before = requests().size();
  EXPECT_EQ(get_disk_capacity(fd_), 8589934591u);
  std::vector<std::string> log = requests();
  ASSERT_EQ(log.size(), before + 2);
  EXPECT_EQ(kivtest::sgDevField(log[before], "cdb"), "25000000000000000000");
  // The second byte, 10h, is the service action that selects READ CAPACITY(16); 00001000 near the
  // end is the allocation length, 4096.
  EXPECT_EQ(kivtest::sgDevField(log[before + 1], "cdb"), "9e100000000000000000000010000000");
  EXPECT_EQ(kivtest::sgDevField(log[before + 1], "len"), "4096");
  openDrive("");
  before = requests().size();
  get_disk_capacity(fd_);
  // The base drive's last address fits in 32 bits, so one command is enough.
  EXPECT_EQ(requests().size(), before + 1);
}

// Checks the logged reply bytes, the only place where a maintainer can see what a drive sent once
// a query has reduced it to a number.
TEST_F(SasDrive, DebugLinesOfReplies) {
  // One drive serves all three queries, as the two conditions touch different log pages.
  openDrive("ie-asc 0x5d\nie-ascq 0x10\non 4d0051 short 11\n");
  get_sas_health(fd_);
  get_sas_ssd_wear(fd_);
  get_scsi_transport_protocol(fd_);
  const std::string debug = kivtest::debugLogOf(kivtest::processRoot());
  // The page code followed by ASC and ASCQ, the same two bytes that get_sas_health combines into
  // its result.
  EXPECT_NE(debug.find("SAS Health Response: 2f 5d 10"), std::string::npos);
  EXPECT_NE(debug.find("Wear Response: 11 08 00"), std::string::npos);
  // The wear value is the twelfth byte of the page, so a transfer of 11 bytes ends just before it.
  EXPECT_NE(debug.find("IOCTL for LOG SENSE(51h) returned 11 bytes. (Min expected: 12)"),
            std::string::npos);
  // The first four bytes are the mode parameter header. 99h is page 19h with its top bit set, 06
  // is the page length and the last 06 is the base drive's protocol.
  EXPECT_NE(debug.find("PSPP Response: 0b 00 10 00 99 06 06"), std::string::npos);
}

// The rules take the queries through different exits: success, a failed call, a sense error, a
// host error and a short reply. A descriptor could be leaked or closed on one of them alone.
TEST_F(SasDrive, TheCallersDescriptorStaysTheCallers) {
  struct stat before;
  for (const char* rule : {"", "on * errno EIO\n", "on * check fixed 5 24 00\n", "on * host 07\n",
                           "on * short 2\n"}) {
    int fd = openDrive(rule);
    ASSERT_EQ(::fstat(fd, &before), 0);
    // Taken once the drive is open, so the list contains the caller's descriptor, and an extra or
    // a missing one both show up as a difference.
    const std::vector<int> open = kivtest::openDescriptors();
    for (const Query& q : queries()) {
      q.run(fd);
      EXPECT_EQ(kivtest::openDescriptors(), open) << q.name << " with " << rule;
      struct stat after;
      ASSERT_EQ(::fstat(fd, &after), 0) << q.name << " closed the caller's descriptor";
      // The same number alone proves little, since a closed descriptor's number is reused by the
      // next open; the inode shows that it still refers to the same file.
      EXPECT_EQ(after.st_ino, before.st_ino) << q.name;
      // openDrive sets close-on-exec, and a query that replaced or reconfigured the descriptor
      // could drop the flag without changing the inode.
      EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << q.name;
    }
  }
}

}  // namespace
