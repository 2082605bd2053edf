// The CSMI SAS queries through a simulated controller node (sim/sgdev): each request buffer byte for
// byte, the controller numbering of each function, the replies, and failures. Every scenario runs in
// a fresh child process, since each function keeps the base host number of its first call.
#include "kivCsmi.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kivSgDev.h"

namespace {

// The comma expression discards the call's result: the constant exists only to run
// ensureSgDevPreloaded during static initialisation, before main and any fixture. SetUp then
// checks that the library really is loaded.
const bool kPreloaded = (kivtest::ensureSgDevPreloaded(), true);

// The four numbers after an address are host, path, target and LUN, so 5000c50012345678 sits at 0
// 0 4 0. The tests compare replies with these values, so a change here has to be carried into the
// expected bytes below.
const char* const kController =
    "controllers 0 1 2\n"
    "board-id 0x30201000\n"
    "slot 3\n"
    "pci 0x3b 0x00 0x0\n"
    "serial SV12345678\n"
    "firmware 16 0 2 1\n"
    "connector 0x2 0x1 SFF-8643 P0\n"
    "connector 0x2 0x1 SFF-8643 P1\n"
    "address 5000c50012345678 0 0 4 0\n"
    "address 0123456789abcdef 0 1 7 0\n"
    "location 1 2 3 4 bay=9 sas=5000c50012345678 name=JBOD1 prefix=Slot\n";

// Copies the integer's memory as it stands, so the result is little-endian only on a little-endian
// host; there le32(180) gives b4 00 00 00.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  std::memcpy(&s[0], &v, 4);
  return s;
}

// The request the driver must receive: header, then `data` and zeros up to the declared length.
std::string request(uint32_t controller, uint32_t length, const std::string& data = std::string()) {
  // Twenty header bytes come first: controller, payload length, a zero return code, 60 and four
  // zero bytes. request(2, 180) thus starts 02000000 b4000000 00000000 3c000000 00000000 in hex.
  std::string b = le32(controller) + le32(length) + le32(0) + le32(60) + std::string(4, '\0');
  std::string d = data;
  // resize pads short data with zeros but would also cut longer data, so length has to cover the
  // whole payload.
  d.resize(length, '\0');
  return kivtest::hexOf(b + d);
}

// Each test has its own scratch root and controller node, so the request log it reads holds its
// own calls only. The library runs in a child, and the parent sees the buffers only through files
// below that root.
class Csmi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kivtest::sgDevLoaded()) << "libsgdev.so is not preloaded";
    node_ = kivtest::writeCsmiController(root_, "/dev/csmi0", kController);
  }

  // Runs `calls` in a child; each call's buffer (or "NULL") is kept for the parent as a file.
  // The child fails when a call leaves a descriptor behind.
  void inChild(const std::function<void(const std::function<void(const char*, void*, size_t)>&)>& calls) {
    const std::string out = root_.dir() + "/out/";
    kivtest::makeDirs(out);
    kivtest::RunResult r = kivtest::runInChild([&] {
      // Taken once, before the first call: a descriptor that stays open is counted again after
      // each later call. The count therefore tells whether something leaked, not how many
      // descriptors did.
      const std::vector<int> open = kivtest::openDescriptors();
      int leaks = 0;
      calls([&](const char* name, void* buffer, size_t size) {
        // The library call is an argument of keep, so it has finished when the sets are compared.
        if (kivtest::openDescriptors() != open) ++leaks;
        // Copies size bytes, so the size given to keep must not exceed what the library allocated.
        // A failed call leaves a four-character file, which is how the size checks tell it from a
        // reply.
        kivtest::writeFile(out + name, buffer == nullptr
                                           ? std::string("NULL")
                                           : std::string(static_cast<char*>(buffer), size));
        // The buffer belongs to the caller; free also accepts the null of a failed call.
        std::free(buffer);
      });
      return leaks;
    });
    EXPECT_EQ(r.status, 0) << "a call left a descriptor open or closed one\n" << r.output;
  }
  std::string result(const char* name) { return kivtest::readFile(root_.dir() + "/out/" + name); }
  std::vector<std::string> requests() { return kivtest::sgDevLog(root_, "csmi0"); }

  kivtest::ScratchRoot root_;
  std::string node_;
};

// The controller number is the host number minus the function's base: SasGetHbaConfig starts at 3,
// so 5 goes out as controller 2 and 2 is refused. The bases are separate, since connector 5,
// address 4 and location 7 all reach controller 0. Reordering the calls would change the expected
// numbers.
TEST_F(Csmi, EachFunctionNumbersControllersFromItsFirstHost) {
  const std::string node = node_;
  inChild([&](const auto& keep) {
    keep("config3", SasGetHbaConfig(3, node.c_str()), KIV_CSMI_BUFFER_SIZE);
    keep("config5", SasGetHbaConfig(5, node.c_str()), KIV_CSMI_BUFFER_SIZE);
    keep("config2", SasGetHbaConfig(2, node.c_str()), KIV_CSMI_BUFFER_SIZE);  // below its base
    keep("connector5", SasGetHbaConnector(5, node.c_str()), KIV_CSMI_BUFFER_SIZE);
    keep("address4", SasGetScsiAddress(4, node.c_str(), "0123456789ABCDEF"), KIV_CSMI_BUFFER_SIZE);
    // Twelve digits fill six bytes; the other two of the eight go out as zeros.
    keep("address5", SasGetScsiAddress(5, node.c_str(), "0123456789AB"), KIV_CSMI_BUFFER_SIZE);
    keep("location7", SasGetLocation(7, node.c_str(), 1, 2, 3, 4), KIV_CSMI_LOCATION_BUFFER_SIZE);
    // Only the low byte of 0x101 is sent, so the payload equals that of location7.
    keep("location9", SasGetLocation(9, node.c_str(), 0x101, 2, 3, 4), KIV_CSMI_LOCATION_BUFFER_SIZE);
    keep("negative", SasGetHbaConnector(-1, node.c_str()), KIV_CSMI_BUFFER_SIZE);
  });
  const std::vector<std::string> log = requests();
  // Nine calls less the two refused ones leave seven entries. The check is fatal because the loop
  // below indexes expected by log position.
  ASSERT_EQ(log.size(), 7u) << "a refused host number reaches no driver";
  // The explicit length keeps the embedded zero bytes, at which a plain C string would end.
  const std::string location = std::string("\x01\x02\x03\x04\x00\x00\x60", 7);
  const struct {
    const char* code;
    const char* controller;
    std::string req;
  } expected[] = {
      {"cc770002", "0", request(0, 180)},
      {"cc770002", "2", request(2, 180)},
      {"cc770024", "0", request(0, 1152)},
      {"cc770021", "0", request(0, 20, "\x01\x23\x45\x67\x89\xab\xcd\xef")},
      {"cc770021", "1", request(1, 20, std::string("\x01\x23\x45\x67\x89\xab\x00\x00", 8))},
      {"cc770025", "0", request(0, 24488, location)},
      {"cc770025", "2", request(2, 24488, std::string("\x01", 1) + location.substr(1))},
  };
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(kivtest::sgDevField(log[i], "code"), expected[i].code) << i;
    EXPECT_EQ(kivtest::sgDevField(log[i], "controller"), expected[i].controller) << i;
    EXPECT_EQ(kivtest::sgDevField(log[i], "req"), expected[i].req) << i << ": " << expected[i].code;
  }
  EXPECT_EQ(result("config2"), "NULL");
  EXPECT_EQ(result("negative"), "NULL");
  EXPECT_EQ(result("config3").size(), KIV_CSMI_BUFFER_SIZE);
  EXPECT_EQ(result("location7").size(), KIV_CSMI_LOCATION_BUFFER_SIZE);
}

TEST_F(Csmi, RepliesAsTheDriverFilledThem) {
  const std::string node = node_;
  inChild([&](const auto& keep) {
    keep("config", SasGetHbaConfig(0, node.c_str()), KIV_CSMI_BUFFER_SIZE);
    keep("connector", SasGetHbaConnector(0, node.c_str()), KIV_CSMI_BUFFER_SIZE);
    keep("known", SasGetScsiAddress(0, node.c_str(), "5000C50012345678"), KIV_CSMI_BUFFER_SIZE);
    keep("unknown", SasGetScsiAddress(0, node.c_str(), "5000C500FFFFFFFF"), KIV_CSMI_BUFFER_SIZE);
    keep("location", SasGetLocation(0, node.c_str(), 1, 2, 3, 4), KIV_CSMI_LOCATION_BUFFER_SIZE);
    keep("nowhere", SasGetLocation(0, node.c_str(), 1, 2, 3, 5), KIV_CSMI_LOCATION_BUFFER_SIZE);
  });
  // Offsets count from the start of the buffer, so payload fields are written as 20, the header
  // size, plus their place in the payload.
  auto u32 = [](const std::string& b, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
  };
  const std::string config = result("config");
  ASSERT_EQ(config.size(), KIV_CSMI_BUFFER_SIZE);
  EXPECT_EQ(u32(config, 8), 0u);                     // return code: success
  EXPECT_EQ(u32(config, 20 + 12), 0x30201000u);      // board ID
  EXPECT_EQ(config.substr(20 + 20, 3), std::string("\x3b\x00\x00", 3));  // PCI bus, device, function
  EXPECT_EQ(config.substr(20 + 24, 10), "SV12345678");

  const std::string connector = result("connector");
  // Connector records are 36 bytes apart with the name 4 bytes in, so the second name is at 20 +
  // 36 + 4 = 60. The empty name at 96 shows that no third connector follows.
  EXPECT_EQ(u32(connector, 20), 2u);  // pinout of the first connector
  EXPECT_EQ(std::string(connector.c_str() + 20 + 4), "SFF-8643 P0");
  EXPECT_EQ(std::string(connector.c_str() + 20 + 36 + 4), "SFF-8643 P1");
  EXPECT_EQ(connector[20 + 36 * 2 + 4], '\0');

  const std::string known = result("known");
  EXPECT_EQ(u32(known, 8), 0u);
  EXPECT_EQ(known.substr(36, 4), std::string("\x00\x00\x04\x00", 4));  // host, path, target, LUN
  // The driver's "no SCSI address" comes back in the header: the buffer is the caller's to read.
  const std::string unknown = result("unknown");
  ASSERT_EQ(unknown.size(), KIV_CSMI_BUFFER_SIZE);
  EXPECT_EQ(u32(unknown, 8), 2013u);

  const std::string location = result("location");
  EXPECT_EQ(u32(location, 8), 0u);
  // The first identifier begins 8 bytes into the payload, at 20 + 8 = 28; bay and name are offsets
  // from there.
  EXPECT_EQ(location[20 + 5], 1);               // number of location identifiers
  EXPECT_EQ(location[28 + 92], 9);              // bay
  EXPECT_EQ(std::string(location.c_str() + 28 + 28), "JBOD1");
  EXPECT_EQ(u32(result("nowhere"), 8), 1u);     // failed, still handed over
}

TEST_F(Csmi, FailuresAreNull) {
  kivtest::writeCsmiController(root_, "/dev/csmi1", "controllers 0\non cc770021 errno EIO\n");
  root_.write("/dev/plainfile", "not a controller\n");
  const std::string failing = root_.path("/dev/csmi1");
  const std::string plain = root_.path("/dev/plainfile");
  const std::string missing = root_.path("/dev/none");
  const std::string node = node_;
  inChild([&](const auto& keep) {
    // Fixes the base of SasGetHbaConfig at 0. Without this call 7 would itself become the base,
    // map to controller 0 and succeed.
    keep("config", SasGetHbaConfig(0, node.c_str()), KIV_CSMI_BUFFER_SIZE);
    keep("unserved", SasGetHbaConfig(7, node.c_str()), KIV_CSMI_BUFFER_SIZE);  // controller 7
    keep("ioctl", SasGetScsiAddress(0, failing.c_str(), "5000C50012345678"), KIV_CSMI_BUFFER_SIZE);
    keep("missing", SasGetHbaConnector(0, missing.c_str()), KIV_CSMI_BUFFER_SIZE);
    keep("plain", SasGetHbaConnector(0, plain.c_str()), KIV_CSMI_BUFFER_SIZE);
    keep("nullnode", SasGetLocation(0, nullptr, 0, 0, 0, 0), KIV_CSMI_LOCATION_BUFFER_SIZE);
  });
  EXPECT_EQ(result("config").size(), KIV_CSMI_BUFFER_SIZE);
  for (const char* name : {"unserved", "ioctl", "missing", "plain", "nullnode"})
    EXPECT_EQ(result(name), "NULL") << name;
  // Only the two config queries reach csmi0, and the one for controller 7 comes last, so back() is
  // its entry.
  EXPECT_NE(requests().back().find("errno=19"), std::string::npos) << requests().back();  // ENODEV
  EXPECT_NE(kivtest::sgDevLog(root_, "csmi1").back().find("errno=5"), std::string::npos);
}

}  // namespace
