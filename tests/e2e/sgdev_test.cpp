// The SCSI generic stand-in (libsgdev.so) on its own: it must refuse what the sg driver refuses and
// leave other descriptors alone, or the product's pass-through could pass here and fail on a server;
// and its SATA drives must serve the real drives' bytes unchanged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "kivSgDev.h"

namespace {

const bool kPreloaded = (kivtest::ensureSgDevPreloaded(), true);

struct Request {
  sg_io_hdr_t io;
  unsigned char cdb[16] = {};
  unsigned char data[512] = {};
  unsigned char sense[32] = {};
  Request(std::initializer_list<unsigned char> bytes, unsigned length = 512) {
    std::memset(&io, 0, sizeof io);
    std::copy(bytes.begin(), bytes.end(), cdb);
    io.interface_id = 'S';
    io.dxfer_direction = SG_DXFER_FROM_DEV;
    io.cmd_len = static_cast<unsigned char>(bytes.size());
    io.cmdp = cdb;
    io.dxfer_len = length;
    io.dxferp = data;
    io.mx_sb_len = sizeof sense;
    io.sbp = sense;
    io.timeout = 60000;
  }
};

std::string block(const std::string& file, const char* tag) {
  const std::string d = kivtest::readFile(file);
  for (size_t i = 0; i + 8 <= d.size();) {
    const unsigned char* l = reinterpret_cast<const unsigned char*>(d.data() + i + 4);
    size_t n = (size_t(l[0]) << 24) | (size_t(l[1]) << 16) | (size_t(l[2]) << 8) | l[3];
    if (d.compare(i, 4, tag) == 0) return d.substr(i + 8, n);
    i += 8 + n;
  }
  return std::string();
}

class SgDev : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kivtest::sgDevLoaded()) << "libsgdev.so is not preloaded"; }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }
  int open(const std::string& body) {
    fd_ = ::open(kivtest::writeSgDrive(root_, "/dev/sg0", body).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return fd_;
  }
  kivtest::ScratchRoot root_;
  int fd_ = -1;
};

TEST_F(SgDev, RefusesWhatTheDriverRefuses) {
  int fd = open("type sas\n");
  ASSERT_GE(fd, 0);
  struct {
    const char* what;
    void (*spoil)(Request&);
    int err;
  } const rows[] = {
      {"interface", [](Request& r) { r.io.interface_id = 'Q'; }, ENOSYS},
      {"short CDB", [](Request& r) { r.io.cmd_len = 3; }, EMSGSIZE},
      {"long CDB", [](Request& r) { r.io.cmd_len = 17; }, EMSGSIZE},
      {"no CDB", [](Request& r) { r.io.cmdp = nullptr; }, EFAULT},
      {"no data buffer", [](Request& r) { r.io.dxferp = nullptr; }, EFAULT},
      {"direction", [](Request& r) { r.io.dxfer_direction = 7; }, EINVAL},
      {"no sense buffer", [](Request& r) { r.io.sbp = nullptr; }, EFAULT},
  };
  for (const auto& row : rows) {
    Request r({0x12, 0, 0, 0, 0xFC, 0}, 252);
    row.spoil(r);
    errno = 0;
    EXPECT_EQ(::ioctl(fd, SG_IO, &r.io), -1) << row.what;
    EXPECT_EQ(errno, row.err) << row.what;
  }
  Request good({0x12, 0, 0, 0, 0xFC, 0}, 252);
  ASSERT_EQ(::ioctl(fd, SG_IO, &good.io), 0);
  EXPECT_EQ(good.io.info & SG_INFO_CHECK, 0u);
  EXPECT_EQ(good.io.resid, 252 - 96);
}

TEST_F(SgDev, LeavesOtherDescriptorsAlone) {
  root_.write("/dev/plain", "kiv-sgdev? no\n");
  const std::string outside = kivtest::binPath("sgdev_test");  // not under the scratch root
  for (const std::string& path : {root_.path("/dev/plain"), outside}) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    Request r({0x12, 0, 0, 0, 0xFC, 0}, 252);
    errno = 0;
    EXPECT_EQ(::ioctl(fd, SG_IO, &r.io), -1) << path;
    EXPECT_EQ(errno, ENOTTY) << path;
    ::close(fd);
  }
}

TEST_F(SgDev, SataDrivesServeTheRealBytes) {
  const std::string file = kivtest::realAtaData("ST9100821AS--3.CME");
  int fd = open("type sata\nata-data " + file + "\n");
  ASSERT_GE(fd, 0);
  const struct {
    unsigned char feature;
    const char* tag;
  } smart[] = {{0xD0, "SMDT"}, {0xD1, "SMTH"}};
  for (const auto& s : smart) {
    Request r({0x85, 0x08, 0x0E, 0, s.feature, 0, 1, 0, 0, 0, 0x4F, 0, 0xC2, 0, 0xB0, 0});
    ASSERT_EQ(::ioctl(fd, SG_IO, &r.io), 0);
    EXPECT_EQ(r.io.info & SG_INFO_CHECK, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r.data), 512), block(file, s.tag)) << s.tag;
  }
  // Without the SMART signature in LBA mid/high the drive aborts the command.
  Request bad({0x85, 0x08, 0x0E, 0, 0xD0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xB0, 0});
  ASSERT_EQ(::ioctl(fd, SG_IO, &bad.io), 0);
  EXPECT_EQ(bad.io.status, 0x02);
  EXPECT_EQ(bad.sense[0], 0x72);
  EXPECT_EQ(bad.sense[1], 0x0B);
  EXPECT_EQ(bad.sense[8], 0x09);  // ATA status return descriptor
  EXPECT_EQ(bad.io.resid, 512);
}

TEST_F(SgDev, BuiltIdentifyDataIsConsistent) {
  int fd = open("type sata\nmodel KIV TEST SSD\nserial ABC123\nfirmware FW01\nrotation 1\n");
  Request r({0x85, 0x08, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xEC, 0});
  ASSERT_EQ(::ioctl(fd, SG_IO, &r.io), 0);
  unsigned sum = 0;
  for (unsigned char b : r.data) sum += b;
  EXPECT_EQ(sum % 256, 0u) << "integrity word";
  EXPECT_EQ(r.data[510], 0xA5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.data) + 54, 4), "IK V");  // words swapped
  EXPECT_EQ(r.data[434], 1);
}

// A test changes a drive by writing its node again while the product may hold it open or be asking
// it: a descriptor opened before reaches the drive as it now is, and no request ever finds the node
// half-written (no drive in it, which a poll would take for a failed drive).
TEST_F(SgDev, RewrittenDriveReachesOpenDescriptorsWhole) {
  const std::string first = "vendor KIV\nproduct FIRST\n";
  const std::string second = "vendor KIV\nproduct SECOND\n";
  int fd = open(first);
  ASSERT_GE(fd, 0);
  auto product = [fd] {
    Request r({0x12, 0, 0, 0, 96, 0}, 96);
    if (::ioctl(fd, SG_IO, &r.io) != 0 || (r.io.info & SG_INFO_CHECK) != 0) return std::string("?");
    std::string text(reinterpret_cast<char*>(r.data) + 16, 16);
    return text.substr(0, text.find_last_not_of(' ') + 1);
  };
  EXPECT_EQ(product(), "FIRST");
  kivtest::writeSgDrive(root_, "/dev/sg0", second);
  EXPECT_EQ(product(), "SECOND");

  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 400; ++i) kivtest::writeSgDrive(root_, "/dev/sg0", i % 2 == 0 ? first : second);
    done = true;
  });
  int requests = 0;
  int other = 0;
  while (!done) {
    const std::string p = product();
    if (p != "FIRST" && p != "SECOND") ++other;
    ++requests;
  }
  writer.join();
  EXPECT_EQ(other, 0) << "of " << requests << " requests";
  EXPECT_EQ(product(), "SECOND");
}

}  // namespace
