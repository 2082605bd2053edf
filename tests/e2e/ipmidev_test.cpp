// The IPMI device stand-in (libipmidev.so) on its own: it must enforce what the Linux driver
// enforces, or the product's device code could pass here and fail on a server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/ipmi.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "kivTestSupport.h"
#include "kivZvkSim.h"

namespace {

const bool kPreloaded = (kivtest::ensureIpmiDevPreloaded(), true);

class IpmiDev : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kivtest::ipmiDevLoaded());
    sim_.reset(new kivtest::ZvkSim(root_));
    ASSERT_TRUE(sim_->ready()) << sim_->output();
    fd_ = ::open(root_.path("/dev/ipmi0").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd_, 0) << std::strerror(errno);
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }

  int send(unsigned char netfn, unsigned char cmd, unsigned char* data, unsigned short len, int addrType = 0x0C,
           short channel = IPMI_BMC_CHANNEL, unsigned addrLen = sizeof(ipmi_system_interface_addr)) {
    ipmi_system_interface_addr addr{};
    addr.addr_type = addrType;
    addr.channel = channel;
    ipmi_req req{};
    req.addr = reinterpret_cast<unsigned char*>(&addr);
    req.addr_len = addrLen;
    req.msgid = 4242;
    req.msg.netfn = netfn;
    req.msg.cmd = cmd;
    req.msg.data = data;
    req.msg.data_len = len;
    return ::ioctl(fd_, IPMICTL_SEND_COMMAND, &req);
  }
  bool readable(int ms = 2000) { return readable(fd_, ms); }
  static bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }
  // Get Device ID on fd and its answer's device ID byte; -1 when no answer came.
  static int deviceIdOver(int fd) {
    ipmi_system_interface_addr addr{};
    addr.addr_type = IPMI_SYSTEM_INTERFACE_ADDR_TYPE;
    addr.channel = IPMI_BMC_CHANNEL;
    ipmi_req req{};
    req.addr = reinterpret_cast<unsigned char*>(&addr);
    req.addr_len = sizeof addr;
    req.msg.netfn = 0x06;
    req.msg.cmd = 0x01;
    if (::ioctl(fd, IPMICTL_SEND_COMMAND, &req) != 0 || !readable(fd, 2000)) return -1;
    unsigned char buf[272];
    ipmi_addr from{};
    ipmi_recv rcv{};
    rcv.addr = reinterpret_cast<unsigned char*>(&from);
    rcv.addr_len = sizeof from;
    rcv.msg.data = buf;
    rcv.msg.data_len = sizeof buf;
    if (::ioctl(fd, IPMICTL_RECEIVE_MSG_TRUNC, &rcv) != 0 || rcv.msg.data_len < 2 || buf[0] != 0) return -1;
    return buf[1];
  }

  kivtest::ScratchRoot root_;
  std::unique_ptr<kivtest::ZvkSim> sim_;
  int fd_ = -1;
};

TEST_F(IpmiDev, SendChecksLikeTheDriver) {
  unsigned char data[300] = {};
  errno = 0;
  EXPECT_EQ(-1, send(0x3A, 0x81, nullptr, 0, 0x01));
  EXPECT_EQ(EINVAL, errno);  // only the system interface
  EXPECT_EQ(-1, send(0x3A, 0x81, nullptr, 0, 0x0C, 0));
  EXPECT_EQ(EINVAL, errno);  // on the BMC channel
  EXPECT_EQ(-1, send(0x3A, 0x81, nullptr, 0, 0x0C, IPMI_BMC_CHANNEL, 4));
  EXPECT_EQ(EINVAL, errno);  // with a whole address
  EXPECT_EQ(-1, send(0x3A, 0x80, data, 273));
  EXPECT_EQ(EMSGSIZE, errno);
  EXPECT_EQ(-1, send(0x3A, 0x80, nullptr, 60));
  EXPECT_EQ(EFAULT, errno);
  EXPECT_FALSE(readable(50));  // none of them reached the controller
  // Nothing queued: the receive does not block.
  unsigned char buf[272];
  ipmi_addr addr{};
  ipmi_recv rcv{};
  rcv.addr = reinterpret_cast<unsigned char*>(&addr);
  rcv.addr_len = sizeof addr;
  rcv.msg.data = buf;
  rcv.msg.data_len = sizeof buf;
  EXPECT_EQ(-1, ::ioctl(fd_, IPMICTL_RECEIVE_MSG_TRUNC, &rcv));
  EXPECT_EQ(EAGAIN, errno);
}

TEST_F(IpmiDev, ReceiveFillsTheResponseAndTruncates) {
  ASSERT_EQ(0, send(0x06, 0x01, nullptr, 0));  // Get Device ID: 16 bytes with the completion code
  ASSERT_TRUE(readable());
  unsigned char buf[8];
  ipmi_addr addr{};
  ipmi_recv rcv{};
  rcv.addr = reinterpret_cast<unsigned char*>(&addr);
  rcv.addr_len = sizeof addr;
  rcv.msg.data = buf;
  rcv.msg.data_len = sizeof buf;
  // The plain receive leaves a message that does not fit...
  EXPECT_EQ(-1, ::ioctl(fd_, IPMICTL_RECEIVE_MSG, &rcv));
  EXPECT_EQ(EMSGSIZE, errno);
  EXPECT_TRUE(readable(0));
  // ...the truncating one delivers what fits and still says EMSGSIZE.
  rcv.msg.data_len = sizeof buf;
  EXPECT_EQ(-1, ::ioctl(fd_, IPMICTL_RECEIVE_MSG_TRUNC, &rcv));
  EXPECT_EQ(EMSGSIZE, errno);
  EXPECT_EQ(8, rcv.msg.data_len);
  EXPECT_EQ(0x00, buf[0]);  // completion code
  EXPECT_EQ(0x20, buf[1]);  // device ID
  EXPECT_EQ(IPMI_RESPONSE_RECV_TYPE, rcv.recv_type);
  EXPECT_EQ(4242, rcv.msgid);
  EXPECT_EQ(0x07, rcv.msg.netfn);  // response net function
  EXPECT_EQ(IPMI_SYSTEM_INTERFACE_ADDR_TYPE, addr.addr_type);
  EXPECT_EQ(IPMI_BMC_CHANNEL, addr.channel);
  EXPECT_FALSE(readable(0));

  ASSERT_EQ(0, send(0x3A, 0x81, nullptr, 0));
  ASSERT_TRUE(readable());
  unsigned char big[272];
  rcv.addr_len = sizeof addr;
  rcv.msg.data = big;
  rcv.msg.data_len = sizeof big;
  EXPECT_EQ(0, ::ioctl(fd_, IPMICTL_RECEIVE_MSG_TRUNC, &rcv));
  EXPECT_EQ(1, rcv.msg.data_len);  // not armed: the completion code alone
}

TEST_F(IpmiDev, OtherDescriptorsAndRequestsPassThrough) {
  EXPECT_EQ(-1, ::ioctl(fd_, 0x5401 /* TCGETS */, nullptr));
  EXPECT_EQ(ENOTTY, errno);
  int plain = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(plain, 0);
  errno = 0;
  ipmi_req req{};
  EXPECT_EQ(-1, ::ioctl(plain, IPMICTL_SEND_COMMAND, &req));  // the real driver call: not a device
  EXPECT_NE(0, errno);
  ::close(plain);
  // A socket node nobody serves any more: the open reports the refusal.
  std::string stale = root_.path("/stale.sock");
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, stale.c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(0, ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
  ::close(s);
  EXPECT_EQ(-1, ::open(stale.c_str(), O_RDWR));
  EXPECT_EQ(ECONNREFUSED, errno);
  EXPECT_EQ(-1, ::open(root_.path("/missing").c_str(), O_RDWR));
  EXPECT_EQ(ENOENT, errno);
}

// The driver's requests besides send and receive, as a client such as ipmitool issues them at open:
// each answers what the driver answers, with its state per open device or per interface.
TEST_F(IpmiDev, OtherDriverRequestsAnswerAsTheDriver) {
  int other = ::open(root_.path("/dev/ipmi0").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  int on = 1, off = 0;
  EXPECT_EQ(0, ::ioctl(fd_, IPMICTL_SET_GETS_EVENTS_CMD, &on));
  EXPECT_EQ(0, ::ioctl(fd_, IPMICTL_SET_GETS_EVENTS_CMD, &off));

  // Own address and LUN belong to the interface: what one open sets, another reads.
  unsigned int value = 0;
  ASSERT_EQ(0, ::ioctl(fd_, IPMICTL_GET_MY_ADDRESS_CMD, &value));
  EXPECT_EQ(0x20u, value);
  ASSERT_EQ(0, ::ioctl(fd_, IPMICTL_GET_MY_LUN_CMD, &value));
  EXPECT_EQ(2u, value);
  value = 0x81;
  EXPECT_EQ(0, ::ioctl(fd_, IPMICTL_SET_MY_ADDRESS_CMD, &value));
  value = 7;
  EXPECT_EQ(0, ::ioctl(fd_, IPMICTL_SET_MY_LUN_CMD, &value));
  ASSERT_EQ(0, ::ioctl(other, IPMICTL_GET_MY_ADDRESS_CMD, &value));
  EXPECT_EQ(0x81u, value);
  ASSERT_EQ(0, ::ioctl(other, IPMICTL_GET_MY_LUN_CMD, &value));
  EXPECT_EQ(3u, value);  // a LUN is two bits
  ipmi_channel_lun_address_set set{};
  set.channel = 0;
  ASSERT_EQ(0, ::ioctl(other, IPMICTL_GET_MY_CHANNEL_ADDRESS_CMD, &set));
  EXPECT_EQ(0x81, set.value);  // the legacy requests are channel 0's
  set.channel = 5;
  ASSERT_EQ(0, ::ioctl(fd_, IPMICTL_GET_MY_CHANNEL_ADDRESS_CMD, &set));
  EXPECT_EQ(0x20, set.value);
  set.value = 0x42;
  EXPECT_EQ(0, ::ioctl(fd_, IPMICTL_SET_MY_CHANNEL_ADDRESS_CMD, &set));
  set.value = 0;
  ASSERT_EQ(0, ::ioctl(other, IPMICTL_GET_MY_CHANNEL_ADDRESS_CMD, &set));
  EXPECT_EQ(0x42, set.value);
  set.value = 6;
  EXPECT_EQ(0, ::ioctl(fd_, IPMICTL_SET_MY_CHANNEL_LUN_CMD, &set));
  ASSERT_EQ(0, ::ioctl(other, IPMICTL_GET_MY_CHANNEL_LUN_CMD, &set));
  EXPECT_EQ(2, set.value);
  set.channel = IPMI_NUM_CHANNELS;
  EXPECT_EQ(-1, ::ioctl(fd_, IPMICTL_GET_MY_CHANNEL_LUN_CMD, &set));
  EXPECT_EQ(EINVAL, errno);
  value = 0x20;  // as the driver had it, for the other tests of this process
  ::ioctl(fd_, IPMICTL_SET_MY_ADDRESS_CMD, &value);
  value = 2;
  ::ioctl(fd_, IPMICTL_SET_MY_LUN_CMD, &value);

  // Timing parameters belong to one open.
  ipmi_timing_parms t{};
  ASSERT_EQ(0, ::ioctl(fd_, IPMICTL_GET_TIMING_PARMS_CMD, &t));
  EXPECT_EQ(-1, t.retries);
  EXPECT_EQ(0u, t.retry_time_ms);
  t.retries = 4;
  t.retry_time_ms = 250;
  EXPECT_EQ(0, ::ioctl(fd_, IPMICTL_SET_TIMING_PARMS_CMD, &t));
  t = {};
  ASSERT_EQ(0, ::ioctl(fd_, IPMICTL_GET_TIMING_PARMS_CMD, &t));
  EXPECT_EQ(4, t.retries);
  EXPECT_EQ(250u, t.retry_time_ms);
  ASSERT_EQ(0, ::ioctl(other, IPMICTL_GET_TIMING_PARMS_CMD, &t));
  EXPECT_EQ(-1, t.retries);

  int mode = -1;
  ASSERT_EQ(0, ::ioctl(fd_, IPMICTL_GET_MAINTENANCE_MODE_CMD, &mode));
  EXPECT_EQ(IPMI_MAINTENANCE_MODE_AUTO, mode);
  mode = IPMI_MAINTENANCE_MODE_ON;
  EXPECT_EQ(0, ::ioctl(fd_, IPMICTL_SET_MAINTENANCE_MODE_CMD, &mode));
  ASSERT_EQ(0, ::ioctl(other, IPMICTL_GET_MAINTENANCE_MODE_CMD, &mode));
  EXPECT_EQ(IPMI_MAINTENANCE_MODE_ON, mode);
  mode = 3;
  EXPECT_EQ(-1, ::ioctl(fd_, IPMICTL_SET_MAINTENANCE_MODE_CMD, &mode));
  EXPECT_EQ(EINVAL, errno);
  mode = IPMI_MAINTENANCE_MODE_AUTO;
  ::ioctl(fd_, IPMICTL_SET_MAINTENANCE_MODE_CMD, &mode);

  // A command is received by one open at a time.
  ipmi_cmdspec command{0x06, 0x40};
  EXPECT_EQ(0, ::ioctl(fd_, IPMICTL_REGISTER_FOR_CMD, &command));
  EXPECT_EQ(-1, ::ioctl(other, IPMICTL_REGISTER_FOR_CMD, &command));
  EXPECT_EQ(EBUSY, errno);
  ipmi_cmdspec_chans chans{0x06, 0x40, 1u << 2};
  EXPECT_EQ(-1, ::ioctl(other, IPMICTL_REGISTER_FOR_CMD_CHANS, &chans));
  EXPECT_EQ(EBUSY, errno);
  EXPECT_EQ(-1, ::ioctl(other, IPMICTL_UNREGISTER_FOR_CMD, &command));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(0, ::ioctl(fd_, IPMICTL_UNREGISTER_FOR_CMD, &command));
  EXPECT_EQ(0, ::ioctl(other, IPMICTL_REGISTER_FOR_CMD_CHANS, &chans));
  chans.chans = 1u << 3;
  EXPECT_EQ(0, ::ioctl(fd_, IPMICTL_REGISTER_FOR_CMD_CHANS, &chans));  // another channel is free
  EXPECT_EQ(-1, ::ioctl(fd_, IPMICTL_REGISTER_FOR_CMD, &command));
  EXPECT_EQ(EBUSY, errno);
  // Closing an open gives its commands up.
  ::close(other);
  EXPECT_EQ(0, ::ioctl(fd_, IPMICTL_UNREGISTER_FOR_CMD, &command));
  EXPECT_EQ(0, ::ioctl(fd_, IPMICTL_REGISTER_FOR_CMD, &command));
  EXPECT_EQ(0, ::ioctl(fd_, IPMICTL_UNREGISTER_FOR_CMD, &command));

  // Every request copies its argument: a null one faults.
  for (unsigned long request : {IPMICTL_SET_GETS_EVENTS_CMD, IPMICTL_GET_MY_ADDRESS_CMD, IPMICTL_GET_TIMING_PARMS_CMD,
                                IPMICTL_REGISTER_FOR_CMD, IPMICTL_SEND_COMMAND_SETTIME}) {
    errno = 0;
    EXPECT_EQ(-1, ::ioctl(fd_, request, nullptr)) << std::hex << request;
    EXPECT_EQ(EFAULT, errno) << std::hex << request;
  }
  // A request of the driver's kind that it does not know.
  EXPECT_EQ(-1, ::ioctl(fd_, _IOR(IPMI_IOC_MAGIC, 99, int), &mode));
  EXPECT_EQ(ENOTTY, errno);
  EXPECT_FALSE(readable(0));  // none of them went to the controller

  // The timed send is a send.
  ipmi_system_interface_addr addr{};
  addr.addr_type = IPMI_SYSTEM_INTERFACE_ADDR_TYPE;
  addr.channel = IPMI_BMC_CHANNEL;
  ipmi_req_settime timed{};
  timed.req.addr = reinterpret_cast<unsigned char*>(&addr);
  timed.req.addr_len = sizeof addr;
  timed.req.msg.netfn = 0x3A;
  timed.req.msg.cmd = 0x81;
  timed.retries = 2;
  timed.retry_time_ms = 100;
  ASSERT_EQ(0, ::ioctl(fd_, IPMICTL_SEND_COMMAND_SETTIME, &timed));
  EXPECT_TRUE(readable());
  // Non-blocking mode is the kernel's, on any descriptor.
  int nb = 1;
  EXPECT_EQ(0, ::ioctl(fd_, FIONBIO, &nb));
}

// With KIV_ROOT set, the driver's own device names lead to the scratch root's device, so a client
// that knows nothing of the scratch root reaches the simulated controller.
TEST_F(IpmiDev, DriverDeviceNamesOpenTheScratchRootsDevice) {
  for (const char* name : {"/dev/ipmi0", "/dev/ipmi/0", "/dev/ipmidev/0"}) {
    SCOPED_TRACE(name);
    int fd = ::open(name, O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(0x20, deviceIdOver(fd));
    ::close(fd);
    fd = ::openat(AT_FDCWD, name, O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(0x20, deviceIdOver(fd));
    ::close(fd);
  }
  // Another interface's node is not in the root; other names are not the driver's.
  EXPECT_EQ(-1, ::open("/dev/ipmi1", O_RDWR));
  EXPECT_EQ(ENOENT, errno);
  root_.write("/dev/ipmi0x", "");
  EXPECT_EQ(-1, ::open("/dev/ipmi0x", O_RDWR));
  EXPECT_EQ(ENOENT, errno);
  // The root as the rest of the system reads it: a trailing slash changes nothing, "/" is none.
  std::string saved = std::getenv("KIV_ROOT");
  ::setenv("KIV_ROOT", (saved + "//").c_str(), 1);
  int fd = ::open("/dev/ipmi/0", O_RDWR | O_CLOEXEC);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  if (fd >= 0) ::close(fd);
  bool hostHasDevice = ::access("/dev/ipmi0", F_OK) == 0;
  for (const char* unrooted : {"/", ""}) {
    ::setenv("KIV_ROOT", unrooted, 1);
    fd = ::open("/dev/ipmi0", O_RDWR | O_CLOEXEC);
    if (!hostHasDevice) {
      EXPECT_EQ(-1, fd) << "KIV_ROOT='" << unrooted << "'";
      EXPECT_EQ(ENOENT, errno);
    }
    if (fd >= 0) ::close(fd);
  }
  ::setenv("KIV_ROOT", saved.c_str(), 1);
}

}  // namespace
