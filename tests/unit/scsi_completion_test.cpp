// How a completed SG_IO request is judged: one table of what the driver and the device can report,
// and the debug line of a check condition.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kivScsiPassThru.h"
#include "kivTestSupport.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Fixed format keeps the sense key in byte 2. Byte 7 counts the bytes that follow it, 8 + 10 = 18,
// and byte 12 is the additional sense code. The code parameter selects current (70h) or deferred
// (71h) sense, with the top bit marking valid information (F0h).
Bytes fixedSense(unsigned char key, unsigned char code = 0x70) {
  Bytes s(18, 0);
  s[0] = code;
  s[2] = key;
  s[7] = 10;
  s[12] = 0x24;
  return s;
}
// Descriptor format has the key in byte 1, so two bytes are enough to find it, while two bytes of
// fixed sense end before their key.
Bytes descriptorSense(unsigned char key) { return {0x72, key, 0x24, 0x00, 0, 0, 0, 0}; }

// One row: what the driver reports, then the return value and length it must lead to. In every row
// the length is dxfer - resid held between 0 and dxfer, whether or not the request failed: 98 - 40
// = 58, and 98 - 200 gives 0.
struct Completion {
  const char* name;
  unsigned info;            // driver's check indication in bit 0
  unsigned char status;     // SCSI status byte
  unsigned char host;
  unsigned char driver;
  // Consulted only with status 02h or driver flag 08h. The row with host status 07h carries
  // ILLEGAL REQUEST bytes but neither mark, and expects -3, not -7.
  Bytes sense;
  int senseWritten;         // sb_len_wr; -1: the sense bytes' own count
  unsigned dxfer;
  // Signed, because a driver can report a negative residual.
  int resid;
  // 0 without the check indication; with it, -7 for sense key 05h, -9 for 0Bh and -3 for anything
  // else, including sense that yields no key.
  int expected;
  uint64_t length;
};

// 02h CHECK CONDITION; 08h the driver's sense flag.
const std::vector<Completion> kCompletions = {
    {"good", 0, 0, 0, 0, {}, -1, 98, 0, 0, 98},
    {"good with a residual count", 0, 0, 0, 0, {}, -1, 98, 40, 0, 58},
    {"negative residual held to the request", 0, 0, 0, 0, {}, -1, 98, -16, 0, 98},
    {"residual beyond the request: nothing arrived", 0, 0, 0, 0, {}, -1, 98, 200, 0, 0},
    {"fixed ILLEGAL REQUEST", 1, 0x02, 0, 0x08, fixedSense(0x05), -1, 98, 98, -7, 0},
    {"fixed ILLEGAL REQUEST, information valid (F0h)", 1, 0x02, 0, 0x08, fixedSense(0x05, 0xF0), -1, 98, 98, -7, 0},
    {"fixed ABORTED COMMAND", 1, 0x02, 0, 0x08, fixedSense(0x0B), -1, 512, 512, -9, 0},
    {"fixed UNIT ATTENTION keeps the length", 1, 0x02, 0, 0x08, fixedSense(0x06), -1, 98, 50, -3, 48},
    {"fixed MEDIUM ERROR", 1, 0x02, 0, 0x08, fixedSense(0x03), -1, 98, 98, -3, 0},
    {"fixed NOT READY", 1, 0x02, 0, 0x08, fixedSense(0x02), -1, 98, 0, -3, 98},
    {"descriptor ILLEGAL REQUEST", 1, 0x02, 0, 0x08, descriptorSense(0x05), -1, 98, 98, -7, 0},
    {"descriptor ABORTED COMMAND", 1, 0x02, 0, 0x08, descriptorSense(0x0B), -1, 512, 512, -9, 0},
    {"descriptor HARDWARE ERROR", 1, 0x02, 0, 0x08, descriptorSense(0x04), -1, 98, 98, -3, 0},
    {"deferred fixed (71h) gives no key", 1, 0x02, 0, 0x08, fixedSense(0x05, 0x71), -1, 98, 98, -3, 0},
    {"deferred descriptor (73h) gives no key", 1, 0x02, 0, 0x08, {0x73, 0x05, 0, 0, 0, 0, 0, 0}, -1, 98, 98, -3, 0},
    {"check condition without sense", 1, 0x02, 0, 0x08, {}, -1, 98, 98, -3, 0},
    {"two descriptor bytes", 1, 0x02, 0, 0x08, {0x72, 0x0B}, -1, 512, 512, -9, 0},
    {"two fixed bytes", 1, 0x02, 0, 0x08, {0x70, 0x00}, -1, 98, 98, -3, 0},
    {"one sense byte", 1, 0x02, 0, 0x08, {0x72}, -1, 98, 98, -3, 0},
    {"sense flag alone", 1, 0x00, 0, 0x08, fixedSense(0x05), -1, 98, 98, -7, 0},
    {"check condition status alone", 1, 0x02, 0, 0x00, fixedSense(0x05), -1, 98, 98, -7, 0},
    {"BUSY", 1, 0x08, 0, 0, {}, -1, 98, 98, -3, 0},
    {"host: no connection", 1, 0, 0x01, 0, {}, -1, 98, 98, -3, 0},
    {"host: time-out", 1, 0, 0x03, 0, {}, -1, 98, 98, -3, 0},
    {"host error with sense bytes but no flag", 1, 0, 0x07, 0, fixedSense(0x05), -1, 98, 20, -3, 78},
    {"driver: time-out", 1, 0, 0, 0x06, {}, -1, 98, 98, -3, 0},
    {"transport error after a part", 1, 0, 0x0E, 0, {}, -1, 4096, 4000, -3, 96},
    {"sense count beyond the sense buffer", 1, 0x02, 0, 0x08, fixedSense(0x05), 200, 98, 98, -7, 0},
    {"no check indication: status ignored", 0, 0x02, 0, 0x08, fixedSense(0x05), -1, 98, 0, 0, 98},
};

// Turns a row into the header a driver would hand back. The header points into the caller's sense
// array, which must therefore outlive it. Taking the array by reference keeps its size, so sizeof
// sense is 32 here and not that of a pointer.
sg_io_hdr_t request(const Completion& c, unsigned char (&sense)[32]) {
  sg_io_hdr_t io;
  std::memset(&io, 0, sizeof io);
  // Clears what an earlier request left, so one array can serve several in turn.
  std::memset(sense, 0, sizeof sense);
  std::memcpy(sense, c.sense.data(), c.sense.size() < 32 ? c.sense.size() : 32);
  io.interface_id = 'S';
  io.mx_sb_len = sizeof sense;
  io.sbp = sense;
  io.info = c.info;
  io.status = c.status;
  // The old form of the status byte, shifted right by one: 02h becomes 1 and BUSY, 08h, becomes 4.
  io.masked_status = static_cast<unsigned char>((c.status >> 1) & 0x7F);
  io.host_status = c.host;
  io.driver_status = c.driver;
  // May exceed mx_sb_len on purpose: a row with 200 claims far more than the 32 bytes the array
  // holds.
  io.sb_len_wr = static_cast<unsigned char>(
      c.senseWritten >= 0 ? static_cast<size_t>(c.senseWritten) : c.sense.size());
  io.dxfer_len = c.dxfer;
  io.resid = c.resid;
  return io;
}

TEST(ScsiCompletion, JudgementTable) {
  kivtest::processRoot();
  for (const Completion& c : kCompletions) {
    unsigned char sense[32];
    sg_io_hdr_t io = request(c, sense);
    // A value no row expects, so a call that left the length unset would be noticed.
    uint64_t length = 12345;
    EXPECT_EQ(process_scsi_completion(&io, &length, "table"), c.expected) << c.name;
    EXPECT_EQ(length, c.length) << c.name;
  }
}

TEST(ScsiCompletion, CheckConditionDebugLine) {
  const kivtest::ScratchRoot& root = kivtest::processRoot();
  unsigned char sense[32];
  Completion c{"", 1, 0x02, 0, 0x08, fixedSense(0x06), -1, 98, 98, -3, 0};
  sg_io_hdr_t io = request(c, sense);
  uint64_t length = 0;
  ASSERT_EQ(process_scsi_completion(&io, &length, "get_unit_temp"), -3);
  const std::string log = kivtest::debugLogOf(root);
  // masked_status is 1 because 02h is shifted right by one. The dump shows the 18 bytes that
  // sb_len_wr counts, not the whole 32-byte buffer.
  EXPECT_NE(log.find("get_unit_temp: sgiob: info=[0x1]; masked_status=[0x1]; host_status=[0x0]; "
                     "driver_status=[0x8]; status=[0x2]; sb_len_wr=[18]; dxfer_len=[98]; resid=[98]\n"
                     "    Sense data: 70 00 06 00 00 00 00 0a 00 00 00 00 24 00 00 00 00 00\n"),
            std::string::npos)
      << log;

  // A driver that claims more sense bytes than the buffer holds: only the buffer is shown.
  Completion big{"", 1, 0x02, 0, 0x08, fixedSense(0x05), 200, 98, 98, -7, 0};
  io = request(big, sense);
  ASSERT_EQ(process_scsi_completion(&io, &length, "oversized"), -7);
  std::string text = kivtest::debugLogOf(root);
  // The log already holds a dump from the request above, so the search for "Sense data:" has to
  // begin at this request's own label.
  size_t at = text.find("oversized: sgiob:");
  ASSERT_NE(at, std::string::npos);
  std::string senseLine = text.substr(text.find("Sense data:", at));
  senseLine = senseLine.substr(0, senseLine.find('\n'));
  // Each byte takes a blank and two digits, so 32 bytes add 96 characters to the heading; the
  // claimed 200 would add 600.
  EXPECT_EQ(senseLine.size(), std::string("Sense data:").size() + 32 * 3) << senseLine;

  // A request without the check indication writes nothing.
  Completion good{"", 0, 0, 0, 0, {}, -1, 98, 0, 0, 98};
  io = request(good, sense);
  ASSERT_EQ(process_scsi_completion(&io, &length, "quiet"), 0);
  // The whole log is searched, so this label must not occur in any other test of the process.
  EXPECT_EQ(kivtest::debugLogOf(root).find("quiet"), std::string::npos);
}

// In a process whose configuration leaves debug logging off.
TEST(ScsiCompletionChild, DISABLED_NoDebugLineWhenOff) {
  // The DISABLED_ prefix keeps this test out of ordinary runs; the parent test below starts it by
  // name. The configuration has to be written before the first call that can log.
  kivtest::ScratchRoot root;
  root.write("/opt/orxkiv/vital/kiv.conf",
             "{\n  \"KIVLogLocation\": \"" + root.dir() + "/log/kiv.log\",\n  \"DebugLogLocation\": \"" +
                 root.dir() + "/log/kivdebug.log\",\n  \"EnableDebugLog\": false,\n"
                 "  \"LoggingLevel\": \"Info\"\n}\n");
  unsigned char sense[32];
  Completion c{"", 1, 0x02, 0, 0x08, fixedSense(0x06), -1, 98, 98, -3, 0};
  sg_io_hdr_t io = request(c, sense);
  uint64_t length = 0;
  // Turning logging off must not change the judgement: UNIT ATTENTION still gives -3.
  ASSERT_EQ(process_scsi_completion(&io, &length, "silent"), -3);
  EXPECT_EQ(kivtest::debugLogOf(root), "");
  // The line must not turn up in the main log instead.
  EXPECT_EQ(kivtest::mainLogOf(root).find("silent"), std::string::npos);
}

// Runs the child test in a process of its own, because this one has debug lines turned on. The
// string must match the child's suite and test name exactly.
TEST(ScsiCompletion, NoDebugLineWhenOff) {
  kivtest::RunResult r = kivtest::runSelf("ScsiCompletionChild.DISABLED_NoDebugLineWhenOff");
  EXPECT_EQ(r.status, 0) << r.output;
  // Exit status 0 is not enough, since a filter that matches no test can also end with 0; this
  // line shows that one test really ran.
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

}  // namespace
