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
#include <cstring>
#include <memory>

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
  bool readable(int ms = 2000) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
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

}  // namespace
