// The ATA drive queries against simulated SATA drives (sim/sgdev): real drives' IDENTIFY DEVICE
// data served as they sent it, the Device Statistics pages and their parsers, the SMART error log,
// failures, and the ATA PASS-THROUGH(16) requests as they reach the device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "Logger.h"
#include "kivCPtr.h"
#include "kivScsiAttributes.h"
#include "kivScsiQueries.h"
#include "kivSgDev.h"

namespace {

// Runs the SATA query functions against a simulated drive and compares status, length, parsed
// values and logged requests with expected ones. A test describes its drive in a few text lines;
// openDrive writes them out as a device node, opens it and hands the descriptor to the query. The
// fixture holds one descriptor at a time, so opening the next drive closes the one before. Table
// tests turn a query's outcome into a short string, which lets one row state a status and its
// values together. The preload call is made during static initialization, and SetUp stops a test
// if the library is still not loaded.
const bool kPreloaded = (kivtest::ensureSgDevPreloaded(), true);

// The IDFY block of a real-data file, read here on its own.
std::string identifyOf(const std::string& file) {
  const std::string d = kivtest::readFile(file);
  size_t i = 0;
  // The file is a run of blocks: a four-character tag, a four-byte big-endian length, then the
  // payload. Length bytes 00 00 02 00 mean 512, so the next block starts 520 bytes on. The bound
  // keeps the eight header bytes readable.
  while (i + 8 <= d.size()) {
    const unsigned char* l = reinterpret_cast<const unsigned char*>(d.data() + i + 4);
    size_t n = (size_t(l[0]) << 24) | (size_t(l[1]) << 16) | (size_t(l[2]) << 8) | l[3];
    // substr stops at the end of the file, so a truncated block comes back short; the caller's
    // check for 512 bytes catches that, and also the empty string returned when no block matches.
    if (d.compare(i, 4, "IDFY") == 0) return d.substr(i + 8, n);
    i += 8 + n;
  }
  return std::string();
}

// ATA strings store the two characters of a word swapped, so the odd byte is taken first. Word 27
// with 20 words covers bytes 54 to 93, the 40-character model. The data must hold at least 2 *
// (word + words) bytes.
std::string ataText(const std::string& id, size_t word, size_t words) {
  std::string s;
  for (size_t w = word; w < word + words; ++w) {
    s += id[2 * w + 1];
    s += id[2 * w];
  }
  // Padding is dropped at both ends, since serial numbers may be padded in front. A field of
  // spaces alone has no first character to find and gives an empty string.
  size_t b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Takes ownership of the string. The brackets make stray padding visible and keep an empty result,
// "[]", distinct from a null one.
std::string str(char* owned) {
  kivCPtr<char> p(owned);
  return p ? "[" + std::string(p.get()) + "]" : "NULL";
}

class SataDrive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kivtest::processRoot();
    CPlusPlusLogging::Logger::getInstance();
  }
  void SetUp() override { ASSERT_TRUE(kivtest::sgDevLoaded()) << "libsgdev.so is not preloaded"; }
  void TearDown() override { closeDrive(); }

  // The node name is the same for all drives, so a new description takes the place of the last. A
  // failed open is recorded without ending the test, and -1 is returned.
  int openDrive(const std::string& body) {
    closeDrive();
    std::string node = kivtest::writeSgDrive(kivtest::processRoot(), "/dev/sg-sata", body);
    fd_ = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
    return fd_;
  }
  void closeDrive() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting the descriptor makes a second call harmless: TearDown may follow an earlier close,
    // and by then the number could belong to another open file.
    fd_ = -1;
  }
  // The log keeps growing while the process runs, so callers compare its size before and after a
  // call instead of expecting it to start empty.
  static std::vector<std::string> requests() {
    return kivtest::sgDevLog(kivtest::processRoot(), "sg-sata");
  }
  int fd_ = -1;
};

struct RealDrive {
  const char* file;
  const char* model;
  const char* serial;
  // A std::string because the field can contain NULs: "2.9.09" is followed by two of them, and a
  // plain C string would compare only six characters.
  std::string firmware;  // the eight characters as the drive holds them
  // 1 marks a non-rotating medium; 0 means the drive reports no rate, which is not taken as solid
  // state even for a drive that has no moving parts.
  int rotation;          // word 217
};

TEST_F(SataDrive, RealDrivesAnswerAsTheyDid) {
  const std::vector<RealDrive> drives = {
      // Model, serial and firmware named by the data's README.
      {"FUJITSU_MHY2120BH--0084000D", "FUJITSU MHY2120BH", "K434T81257SL", "0084000D", 0},
      {"FUJITSU_MHY2120BH--0085000B", "FUJITSU MHY2120BH", "K430T7C2F50K", "0085000B", 0},
      {"FUJITSU_MHY2250BH--0085000B", "FUJITSU MHY2250BH", "K432T81269H2", "0085000B", 0},
      {"FUJITSU_MHZ2160BH_G1--0084000A", "FUJITSU MHZ2160BH G1", "K60WT8828LCB", "0084000A", 0},
      // The one non-rotating medium.
      {"INTEL_SSDSA2MH080G1GC--045C8820", "INTEL SSDSA2MH080G1GC", "CVEM842101HD080DGN", "045C8820", 1},
      {"MCCOE64GEMPP--2.9.09", "MCCOE64GEMPP", "SE808N0608", std::string("2.9.09\0\0", 8), 0},
      {"Maxtor_96147H8--BAC51KJ0", "Maxtor 96147H8", "N80BR8EC", "BAC51KJ0", 0},
      {"Maxtor_96147H8--BAC51KJ0--2", "Maxtor 96147H8", "N80BR8EC", "BAC51KJ0", 0},
      {"SAMSUNG_HD501LJ--CR100-12", "SAMSUNG HD501LJ", "S0MUJ1NQ110060", "CR100-12", 0},
      {"SAMSUNG_MP0804H--UE100-14", "SAMSUNG MP0804H", "S042J10XC22323", "UE100-14", 0},
      {"ST320410A--3.39", "ST320410A", "5FB3QF34", "3.39    ", 0},
      {"ST9100821AS--3.CME", "ST9100821AS", "5NJ0R13A", "3.CME   ", 0},
      {"TOSHIBA_MK1651GSY--38IGT0G5T", "TOSHIBA MK1651GSY", "38IGT0G5T", "LD001D  ", 0},
      {"WDC_WD2500JB--00REA0-20.00K20", "WDC WD2500JB-00REA0", "WD-WMANK4051741", "20.00K20", 0},
      {"WDC_WD2500JS-75NCB3--10.02E04", "WDC WD2500JS-75NCB3", "WD-WCANKH572006", "10.02E04", 0},
  };
  for (const RealDrive& d : drives) {
    const std::string file = kivtest::realAtaData(d.file);
    // The expected bytes come from this file's own block reader, so a mistake in the simulator's
    // reading of the same data would show as a difference.
    const std::string expected = identifyOf(file);
    ASSERT_EQ(expected.size(), 512u) << d.file;
    int fd = openDrive("type sata\nata-data " + file + "\n");

    unsigned char id[512];
    // The filler makes bytes the query never wrote stand out in the comparison.
    std::fill(id, id + sizeof id, 0xEE);
    unsigned long length = sizeof id;
    ASSERT_EQ(get_ata_identify_device_info(fd, id, &length), 0) << d.file;
    ASSERT_EQ(length, 512u) << d.file;
    const std::string got(reinterpret_cast<char*>(id), 512);
    EXPECT_EQ(got, expected) << d.file << ": the drive's bytes as they are";
    EXPECT_EQ(ataText(got, 27, 20), d.model) << d.file;
    EXPECT_EQ(ataText(got, 10, 10), d.serial) << d.file;
    // Word 217 lies at bytes 434 and 435, low byte first: 01 00 gives 1.
    EXPECT_EQ((id[434] | id[435] << 8), d.rotation) << d.file;

    kivCPtr<char> rev(get_sata_DiskRev(fd));
    ASSERT_NE(rev, nullptr) << d.file;
    // Eight characters are read whatever they contain, so the returned buffer needs at least nine
    // bytes, the last being the terminator checked next.
    EXPECT_EQ(std::string(rev.get(), 8), d.firmware) << d.file;
    EXPECT_EQ(rev.get()[8], '\0');

    // Through the SCSI/ATA translation: the medium type the generic path reads for SCSI drives.
    EXPECT_EQ(get_scsi_disk_medium_rotation_rate(fd), d.rotation) << d.file;
    EXPECT_EQ(is_unit_ssd(fd), d.rotation == 1 ? 1 : 0) << d.file;
    kivCPtr<char> inq(get_identify_info(fd));
    ASSERT_NE(inq, nullptr);
    EXPECT_EQ(str(inq_parse_vendor(inq.get())), "[ATA]") << d.file;
  }
}

struct Case {
  const char* query;
  std::string extra;
  std::string expected;
};

// Gives "length:current:maximum" on success, or the bare status on failure, with a note if the
// failed call still handed back a buffer. Ownership is taken before the status is looked at, so
// the page is released on both paths.
std::string statisticsText(int fd, int (*read)(int, char**, unsigned long*)) {
  char* page = nullptr;
  unsigned long n = 0;
  int st = read(fd, &page, &n);
  kivCPtr<char> owned(page);
  if (st != 0) return std::to_string(st) + (page == nullptr ? "" : " (left a buffer)");
  // Neither default occurs as a temperature in the table, so 99 in a result shows that the parser
  // left its output untouched.
  int current = 99, maximum = 99;
  sata_parse_current(page, n, &current);
  sata_parse_mcot(page, n, &maximum);
  return std::to_string(n) + ":" + std::to_string(current) + ":" + std::to_string(maximum);
}

// Turns a query name into a call and its outcome into text. Wear and health return value and error
// in one int, so a negative number in their rows is a failure.
std::string run(const std::string& query, int fd) {
  if (query == "get_sata_pwron") {
    // An unlikely starting value, so that -1 in a row proves the query itself wrote it.
    int hours = 12345;
    int st = get_sata_pwron(fd, &hours);
    return std::to_string(st) + ":" + std::to_string(hours);
  }
  if (query == "get_sata_ssd_wear") return std::to_string(get_sata_ssd_wear(fd));
  if (query == "get_sata_temp") return statisticsText(fd, get_sata_temp);
  if (query == "get_sata_health") return std::to_string(get_sata_health(fd));
  if (query == "get_sata_DiskRev") return str(get_sata_DiskRev(fd));
  if (query == "get_sata_sct_stat") {
    kivCPtr<char> log(get_sata_sct_stat(fd));
    return log ? kivtest::hexOf(std::string(log.get(), 4)) : "NULL";
  }
  // A misspelt name in a table fails the test instead of passing as an empty result.
  ADD_FAILURE() << query;
  return "";
}

// A rule applies to requests starting with these hex bytes. The statistics prefixes end in the
// page number, so a fault set for page 5 leaves pages 1 and 7 working.
const char* const kStatisticsPage1 = "on 85090e0000000100040001";
const char* const kStatisticsPage5 = "on 85090e0000000100040005";
const char* const kStatisticsPage7 = "on 85090e0000000100040007";
const char* const kErrorLog = "on 85080e0000000100030000";
const char* const kIdentify = "on 85080e0000000100000000000000ec";

TEST_F(SataDrive, StatisticsErrorLogAndIdentifyTable) {
  // A row's extra lines are appended to this text and the later setting wins: "power-on-hours
  // 65536" overrides the 10000 given here.
  const std::string base = "type sata\nata-data " +
                           kivtest::realAtaData("FUJITSU_MHY2120BH--0084000D") +
                           "\npower-on-hours 10000\ntemperature 35\nmax-operating-temperature 70\n"
                           "wear 12\ndevstat-pages 01 05 07\n";
  const std::string p1 = kStatisticsPage1, p5 = kStatisticsPage5, p7 = kStatisticsPage7;
  const std::string log = kErrorLog, identify = kIdentify;
  // The "short" rows pin where each value ends. Power-on hours survive a 20-byte transfer, but at
  // 19 the status is still 0 and the hours are -1, so callers must check both. On the temperature
  // page 96 bytes give both values, 95 lose the maximum and 15 lose the current one too.
  const std::vector<Case> cases = {
      // General statistics: power-on hours (status:hours).
      {"get_sata_pwron", "", "0:10000"},
      {"get_sata_pwron", "power-on-hours 65536\n", "0:65536"},
      {"get_sata_pwron", p1 + " short 20\n", "0:10000"},
      {"get_sata_pwron", p1 + " short 19\n", "0:-1"},
      {"get_sata_pwron", p1 + " short 16\n", "0:-1"},
      {"get_sata_pwron", "devstat-pages 05 07\ndevstat-unsupported abort\n", "-9:-1"},
      {"get_sata_pwron", p1 + " errno EIO\n", "-2:-1"},
      // Solid state statistics: percentage used.
      {"get_sata_ssd_wear", "", "12"},
      {"get_sata_ssd_wear", "wear 200\n", "200"},
      {"get_sata_ssd_wear", p7 + " short 9\n", "12"},
      {"get_sata_ssd_wear", p7 + " short 8\n", "0"},
      {"get_sata_ssd_wear", "devstat-pages 01 05\ndevstat-unsupported abort\n", "-9"},
      {"get_sata_ssd_wear", p7 + " check fixed 5 24 00\n", "-7"},
      // Temperature statistics (length:current:maximum; 99 where a parser refused).
      {"get_sata_temp", "", "512:35:70"},
      {"get_sata_temp", "temperature -10\n", "512:-10:70"},
      {"get_sata_temp", "temperature-flags 0x80\n", "512:35:70"},  // supported, not valid
      {"get_sata_temp", "temperature-flags 0\n", "512:99:70"},
      {"get_sata_temp", "max-operating-temperature-flags 0x40\n", "512:35:70"},
      {"get_sata_temp", "devstat-revision 0\n", "512:99:99"},
      {"get_sata_temp", p5 + " short 96\n", "96:35:70"},
      {"get_sata_temp", p5 + " short 95\n", "95:35:99"},
      {"get_sata_temp", p5 + " short 16\n", "16:35:99"},
      {"get_sata_temp", p5 + " short 15\n", "15:99:99"},
      {"get_sata_temp", p5 + " short 0\n", "-4"},
      {"get_sata_temp", p5 + " resid -8\n", "512:35:70"},  // an adapter's negative residual
      {"get_sata_temp", "devstat-pages 01 07\ndevstat-unsupported abort\n", "-9"},
      {"get_sata_temp", p5 + " host 07\n", "-3"},
      // Extended comprehensive SMART error log: error log index.
      {"get_sata_health", "", "0"},
      {"get_sata_health", "error-log-index 3\n", "3"},
      {"get_sata_health", "error-log-index 0x1234\n", "4660"},
      {"get_sata_health", "error-log-version 2\n", "-1"},
      {"get_sata_health", log + " short 3\n", "-4"},
      {"get_sata_health", log + " delay 30000\n", "-3"},  // longer than its 20-second time-out
      {"get_sata_health", log + " delay 19000\n", "0"},
      // IDENTIFY DEVICE: firmware revision.
      {"get_sata_DiskRev", "", "[0084000D]"},
      {"get_sata_DiskRev", identify + " delay 30000\n", "[0084000D]"},  // within 60 seconds
      {"get_sata_DiskRev", identify + " short 52\n", "NULL"},
      {"get_sata_DiskRev", identify + " check desc b 00 00\n", "NULL"},
      // SMART log 0Eh.
      {"get_sata_sct_stat", "smart-log-0e deadbeef\n", "deadbeef"},
      {"get_sata_sct_stat", "", "NULL"},  // the drive aborts a log it does not keep
      {"get_sata_sct_stat", "smart-log-0e deadbeef\non 85080e00d5 short 511\n", "NULL"},
  };
  for (const Case& c : cases) {
    // Reopening with the base text keeps one row's faults from reaching the next.
    int fd = openDrive(base + c.extra);
    EXPECT_EQ(run(c.query, fd), c.expected) << c.query << " with\n" << c.extra;
  }
}

TEST_F(SataDrive, UnsupportedStatisticsPageIsWarnedAndStillReturned) {
  int fd = openDrive("type sata\ndevstat-pages 01 05\n");  // page 07h answered with zeros
  // Start values that are neither null nor a plausible length show that the call sets both
  // outputs. Ownership is taken only after the status assertion, so this false pointer is not
  // released if the call fails.
  char* page = reinterpret_cast<char*>(1);
  unsigned long n = 7;
  ASSERT_EQ(get_sata_log(fd, 7, &page, &n), 0);
  kivCPtr<char> owned(page);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(n, 512u);
  EXPECT_EQ(std::string(page, n), std::string(512, '\0'));
  EXPECT_NE(kivtest::mainLogOf(kivtest::processRoot())
                .find("The requested page 07 is not supported by Device Statistics Log(04h)"),
            std::string::npos);
  int current = 5;
  // A page of zeros carries no supported flag, so the parser refuses it and leaves the caller's
  // value alone. The wear query gives 0 for such a page, the same number as for an unworn drive.
  EXPECT_FALSE(sata_parse_current(page, n, &current));
  EXPECT_EQ(current, 5);
  EXPECT_EQ(get_sata_ssd_wear(fd), 0);
}

// Runs both calls against the same fault, because they leave their lengths differently: after a
// failed ioctl the log length is 0, while the identify length keeps the 512 passed in.
TEST_F(SataDrive, LogAndIdentifyLengthsAfterFailures) {
  struct {
    const char* body;
    int status;
    unsigned long logLength;       // get_sata_log's length afterwards
    unsigned long identifyLength;  // get_ata_identify_device_info's (passed in: 512)
  } const rows[] = {
      {"type sas\n", -7, 0, 0},  // a SAS drive refuses ATA PASS-THROUGH
      {"type sata\non 85 check desc b 00 00\n", -9, 0, 0},
      {"type sata\non 85 check fixed 6 29 00\n", -3, 0, 0},
      {"type sata\non 85 host 01 short 100\n", -3, 100, 100},
      {"type sata\non 85 errno EIO\n", -2, 0, 512},
      {"type sata\non 85 short 0\n", -4, 0, 0},
  };
  for (const auto& r : rows) {
    int fd = openDrive(r.body);
    char* page = reinterpret_cast<char*>(1);
    unsigned long n = 77;
    EXPECT_EQ(get_sata_log(fd, 1, &page, &n), r.status) << r.body;
    // The page is null after each of these failures, even where the length says 100, so the length
    // alone does not tell whether there is a buffer.
    EXPECT_EQ(page, nullptr) << r.body;
    EXPECT_EQ(n, r.logLength) << r.body;

    unsigned char id[512];
    std::fill(id, id + sizeof id, 0xEE);
    unsigned long length = sizeof id;
    const int identify = get_ata_identify_device_info(fd, id, &length);
    // A transfer of no bytes is an error for the log (-4) but a success with length 0 for
    // identify, whose callers must therefore look at the length as well.
    EXPECT_EQ(identify, r.status == -4 ? 0 : r.status) << r.body;
    EXPECT_EQ(length, r.identifyLength) << r.body;
    // Only rows ending with length 0 must show the filler replaced by zeros; the rows reporting
    // 100 and 512 are not held to it.
    if (r.status != -2 && r.identifyLength == 0) {
      EXPECT_EQ(std::count(id, id + sizeof id, 0), 512) << r.body << ": the buffer is zero-filled";
    }
  }
  const std::string debug = kivtest::debugLogOf(kivtest::processRoot());
  EXPECT_NE(debug.find("get_sata_log(1): sgiob:"), std::string::npos);
  EXPECT_NE(debug.find("IOCTL for ATA DEV STAT LOG(1) returned no data."), std::string::npos);
  // The pair is the ioctl's return value and errno; 5 is EIO, from the row that injects it.
  EXPECT_NE(debug.find("IOCTL for ATA DEV STAT LOG(1) failed. (-1, 5)"), std::string::npos);
}

TEST_F(SataDrive, PassThroughRequestsAsTheDeviceSeesThem) {
  // One drive serves all the calls. It keeps the SMART log so that this query succeeds too.
  openDrive("type sata\nsmart-log-0e 00\n");
  struct {
    // The lambdas free a pointer they never initialise, which relies on the call setting it even
    // when it fails.
    std::function<void(int)> call;
    // Page 0x105 shows that the page number takes two bytes, high one first: its request has 01 05
    // where page 5 has 00 05.
    const char* cdb;
    const char* length;
    const char* timeout;
  } const framings[] = {
      {[](int fd) { char* p; unsigned long n; get_sata_log(fd, 5, &p, &n); std::free(p); },
       "85090e00000001000400050000002f00", "512", "60000"},
      {[](int fd) { char* p; unsigned long n; get_sata_statlog(fd, &p, &n); std::free(p); },
       "85090e00000001000400010000002f00", "512", "60000"},
      {[](int fd) { get_sata_ssd_wear(fd); }, "85090e00000001000400070000002f00", "512", "60000"},
      {[](int fd) { char* p; unsigned long n; get_sata_temp(fd, &p, &n); std::free(p); },
       "85090e00000001000400050000002f00", "512", "60000"},
      {[](int fd) { char* p; unsigned long n; get_sata_log(fd, 0x105, &p, &n); std::free(p); },
       "85090e00000001000401050000002f00", "512", "60000"},
      {[](int fd) { get_sata_health(fd); }, "85080e00000001000300000000002f00", "512", "20000"},
      {[](int fd) { std::free(get_sata_DiskRev(fd)); }, "85080e0000000100000000000000ec00", "512",
       "60000"},
      {[](int fd) { std::free(get_sata_sct_stat(fd)); }, "85080e00d50001000e004f00c200b000", "512",
       "60000"},
      {[](int fd) {
         // A buffer larger than one sector changes the transfer length to 1024, while the command
         // bytes stay those of the 512-byte request.
         unsigned char id[1024];
         unsigned long n = sizeof id;
         get_ata_identify_device_info(fd, id, &n);
       },
       "85080e0000000100000000000000ec00", "1024", "60000"},
  };
  for (const auto& f : framings) {
    const size_t before = requests().size();
    f.call(fd_);
    std::vector<std::string> log = requests();
    // Exactly one new entry means no retry or extra query went out, and makes the last entry the
    // one belonging to this call.
    ASSERT_EQ(log.size(), before + 1) << f.cdb;
    EXPECT_EQ(kivtest::sgDevField(log.back(), "cdb"), f.cdb);
    EXPECT_EQ(kivtest::sgDevField(log.back(), "len"), f.length) << f.cdb;
    EXPECT_EQ(kivtest::sgDevField(log.back(), "timeout"), f.timeout) << f.cdb;
    // -3 is SG_DXFER_FROM_DEV, a read from the device.
    EXPECT_EQ(kivtest::sgDevField(log.back(), "dir"), "-3") << f.cdb;
    EXPECT_EQ(kivtest::sgDevField(log.back(), "sb"), "32") << f.cdb;
  }
}

TEST_F(SataDrive, TheCallersDescriptorStaysTheCallers) {
  // The rules cover success, a failed ioctl, a check condition and a truncated transfer, as a
  // descriptor could be leaked or closed on an error path alone.
  for (const char* rule : {"", "on * errno EIO\n", "on * check desc b 00 00\n", "on * short 3\n"}) {
    int fd = openDrive(std::string("type sata\nsmart-log-0e 01\n") + rule);
    // Taken after the drive is opened, so the list includes the caller's descriptor, and a later
    // difference means a query left one open or closed one.
    const std::vector<int> open = kivtest::openDescriptors();
    for (const char* q : {"get_sata_pwron", "get_sata_ssd_wear", "get_sata_temp", "get_sata_health",
                          "get_sata_DiskRev", "get_sata_sct_stat"}) {
      run(q, fd);
      EXPECT_EQ(kivtest::openDescriptors(), open) << q << " with " << rule;
      EXPECT_GE(::fcntl(fd, F_GETFD), 0) << q << " closed the caller's descriptor";
    }
  }
}

}  // namespace
