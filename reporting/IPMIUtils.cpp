/*
 * Carries requests to the management controller over the IPMI device and turns the answers into
 * simple results. The exchange primitive, execute, sends one request, waits a bounded time and
 * copies out the data behind the completion code. ZVK_CLI_Exec cuts a named command into frames
 * and chains them by the handle of each reply, while the door-bell polls and the standard queries
 * need one exchange each. Named commands and the door-bell polls share one process-wide lock,
 * which their entry points take because execute does not. The waits are process-wide settings too.
 */
#include "IPMIUtils.h"

#include <fcntl.h>
#include <linux/ipmi.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <sstream>
#include <thread>
#include <vector>

#include "Logger.h"
#include "kivCommand.h"
#include "kivLogFormat.h"
#include "kivPath.h"

namespace ipmi {

// Not recursive: execute and ZVK_CLI_Exec run with it already held by their callers here, so
// taking it inside them would deadlock.
std::mutex IPMIUtils::mlock;

namespace {

const char* const kTag = "IPMI";

// Atomic because setTiming may store a value while another thread is about to wait on it.
std::atomic<int> gCommandPauseMs{500};
std::atomic<int> gDeviceSetupMs{3000};
std::atomic<int> gReplyTimeoutMs{5000};

CPlusPlusLogging::Logger* logger() { return CPlusPlusLogging::Logger::getInstance(); }

// Lets a caller skip building a log string, which would copy the whole payload, when debug output
// is off.
bool debugOn() { return kivlog::enabled(kivlog::Level::Debug); }

void sleepMs(int ms) {
  // Zero or a negative value means no wait at all.
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The first blank-separated field of the /proc/devices line that names "ipmidev", when it is a
// number (the driver's character major).
std::string ipmiDevMajor() {
  // The "e" in the mode sets close-on-exec, so a program started meanwhile by another thread does
  // not inherit the file.
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(kivpath::rooted(kivpath::kProcDevices).c_str(), "re"),
                                          std::fclose);
  if (!f) return std::string();
  char line[256];
  while (std::fgets(line, sizeof line, f.get()) != nullptr) {
    if (std::strstr(line, "ipmidev") == nullptr) continue;
    std::istringstream fields(line);
    std::string major;
    fields >> major;
    // The result becomes an argument of mknod, so only one to nine plain digits pass. A line such
    // as "248 ipmidev" gives "248"; an empty result tells setUpDevice to create no node.
    if (major.empty() || major.size() > 9) return std::string();
    for (char c : major)
      if (c < '0' || c > '9') return std::string();
    return major;
  }
  return std::string();
}

}  // namespace

// The added 56 rounds the division up. A payload of 32 bytes makes a stream of 33 and fits one
// frame; 33 bytes make 34, so 1 + (1 + 56) / 57 = 2 frames; 90 bytes make 91, so 1 + (58 + 56) /
// 57 = 3.
std::size_t zvkFrameCount(std::size_t payloadLength) {
  std::size_t stream = payloadLength + 1;
  if (stream <= kZvkFirstFrameData) return 1;
  return 1 + (stream - kZvkFirstFrameData + kZvkNextFrameData - 1) / kZvkNextFrameData;
}

// The three values are loaded one after another, so a concurrent setTiming can yield a mix of old
// and new ones.
IPMIUtils::Timing IPMIUtils::timing() {
  Timing t;
  t.commandPauseMs = gCommandPauseMs.load();
  t.deviceSetupMs = gDeviceSetupMs.load();
  t.replyTimeoutMs = gReplyTimeoutMs.load();
  return t;
}

// Takes effect for waits that start later; an exchange already waiting for its response keeps the
// timeout it loaded.
void IPMIUtils::setTiming(const Timing& t) {
  gCommandPauseMs = t.commandPauseMs;
  gDeviceSetupMs = t.deviceSetupMs;
  gReplyTimeoutMs = t.replyTimeoutMs;
}

IPMIUtils::IPMIUtils() { openDevice(); }

IPMIUtils::~IPMIUtils() = default;

// An existing node is opened at once, with no set-up cost. When both attempts fail, the
// constructor has slept through two set-up passes, at least 6 seconds with the default of 3000 ms
// each.
void IPMIUtils::openDevice() {
  const std::string device = kivpath::rooted(kivpath::kIpmiDevice);
  deviceFd.reset(::open(device.c_str(), O_RDWR | O_CLOEXEC));
  if (deviceFd.valid()) return;
  setUpDevice();
  deviceFd.reset(::open(device.c_str(), O_RDWR | O_CLOEXEC));
  if (deviceFd.valid()) return;
  // One more set-up pass, then go on without the device.
  setUpDevice();
}

// Loads the driver's modules and creates the device node. Each program is run by name with an
// argument vector (no shell), its output discarded.
void IPMIUtils::setUpDevice() {
  static const char* const kModules[] = {"ipmi_msghandler", "ipmi_si", "ipmi_devintf", "ipmi_watchdog",
                                         "ipmi_ssif"};
  kivcmd::Options options;
  options.timeoutMs = 30000;
  options.maxOutput = 4096;
  options.stderrMode = kivcmd::StderrMode::Discard;
  // The outcome of each modprobe is ignored, so a module that cannot be loaded does not keep the
  // rest from being tried; the next open shows whether it was enough.
  for (const char* module : kModules) kivcmd::runCommand({"modprobe", module}, options);
  // Without an "ipmidev" line there is no major to create the node with; mknod would only fail.
  std::string major = ipmiDevMajor();
  if (!major.empty())
    kivcmd::runCommand({"mknod", "-m", "0600", kivpath::rooted(kivpath::kIpmiDevice), "c", major, "0"}, options);
  sleepMs(gDeviceSetupMs.load());
}

// Sending and receiving are separate steps on the device: the request is handed to the driver,
// poll waits until a message can be read, and a second ioctl fetches it. On a false return neither
// response nor received has been written.
bool IPMIUtils::execute(uint8_t netFunction, uint8_t command, const uint8_t* data, uint8_t dataLength,
                        uint8_t* response, uint8_t responseCapacity, Received* received) {
  KIV_LOG_DEBUG(kTag, "rs %d\n", responseCapacity);
  if (!deviceFd.valid()) return false;

  // Addresses the controller itself through the system interface, not another device behind it.
  ipmi_system_interface_addr addr{};
  addr.addr_type = IPMI_SYSTEM_INTERFACE_ADDR_TYPE;
  addr.channel = IPMI_BMC_CHANNEL;
  addr.lun = 0;
  ipmi_req req{};
  req.addr = reinterpret_cast<unsigned char*>(&addr);
  req.addr_len = sizeof addr;
  req.msgid = 0;
  req.msg.netfn = netFunction;
  req.msg.cmd = command;
  // Without data the zero-initialised length and null pointer stay, which is how a request with no
  // body is expressed.
  if (dataLength != 0) {
    req.msg.data_len = dataLength;
    req.msg.data = const_cast<uint8_t*>(data);
  }
  int rc = ::ioctl(deviceFd.get(), IPMICTL_SEND_COMMAND, &req);
  if (rc != 0) {
    KIV_LOG_DEBUG(kTag, "Request ioctl failure with error code : %d", rc);
    return false;
  }

  // The wait is bounded: a controller that never answers must not hold the transport lock (and with
  // it every sender and the shutdown) for ever. A signal only shortens one wait; the rest of the
  // time is waited again, so a stray SIGHUP cannot lose a command.
  const int timeoutMs = gReplyTimeoutMs.load();
  // The steady clock keeps the limit right when the wall clock is set during the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // After an interruption only the remainder is waited: with 5000 ms and a signal after 1200 ms,
    // the next poll gets 3800. Past the deadline the value is 0, never negative, because poll
    // takes a negative timeout as endless.
    int waitMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    pollfd pfd{deviceFd.get(), POLLIN, 0};
    int n = ::poll(&pfd, 1, waitMs);
    if (n > 0) {
      // An error or hang-up event also makes poll return above zero, but there is then no message
      // to fetch.
      if (!(pfd.revents & POLLIN)) return false;
      break;
    }
    if (n == 0) {
      KIV_LOG_ERROR(kTag, "No response from the ZVK within %d ms (net function 0x%02x, command 0x%02x)",
                    timeoutMs, netFunction, command);
      return false;
    }
    if (errno != EINTR) return false;
  }

  unsigned char buffer[IPMI_MAX_MSG_LENGTH];
  // The first byte is read as the completion code below even when the response is empty, so it
  // must not be left undefined.
  std::memset(buffer, 0, sizeof buffer);
  ipmi_addr rspAddr;
  std::memset(&rspAddr, 0, sizeof rspAddr);
  ipmi_recv recv{};
  recv.addr = reinterpret_cast<unsigned char*>(&rspAddr);
  recv.addr_len = sizeof rspAddr;
  recv.msg.data = buffer;
  recv.msg.data_len = sizeof buffer;
  // The truncating form removes an oversized message from the driver's queue, where the plain form
  // would leave it to be met by the next receive.
  if (::ioctl(deviceFd.get(), IPMICTL_RECEIVE_MSG_TRUNC, &recv) < 0) {
    KIV_LOG_DEBUG(kTag, "Response ioctl failure");
    return false;
  }
  // A completion code that reports an error, with no data behind it, is a refusal: taking the zeroed
  // buffer as reply data would read as "accepted".
  if (recv.msg.data_len <= 1 && buffer[0] != 0) {
    KIV_LOG_ERROR(kTag, "ZVK answered net function 0x%02x command 0x%02x with completion code 0x%02x and no data",
                  netFunction, command, buffer[0]);
    return false;
  }
  // The driver's length counts the completion code, which the copy skips. A Get Device ID response
  // has length 16 and a capacity of 15, so 15 bytes are copied from the second byte on.
  int n = recv.msg.data_len < responseCapacity ? recv.msg.data_len : responseCapacity;
  KIV_LOG_DEBUG(kTag, "size %d, rs %d, dl %d\n", n, responseCapacity, recv.msg.data_len);
  if (n > 0 && response != nullptr) std::memcpy(response, buffer + 1, static_cast<std::size_t>(n));
  if (received != nullptr) {
    received->hasCompletionCode = recv.msg.data_len > 0;
    received->completionCode = buffer[0];
    // The test for an empty response keeps the subtraction from wrapping round to a huge length.
    received->dataLength = recv.msg.data_len > 0 ? recv.msg.data_len - 1u : 0u;
  }
  return true;
}

// Works on two buffers: frame is refilled for each exchange, and reply keeps the last accepted
// answer, whose handle goes into the next frame. It takes no lock; ZVK_CLI_Cmd_Execution holds
// mlock around the whole sequence so that frames of two commands cannot mix. A refusal before the
// first frame leaves both statuses as the caller set them.
int IPMIUtils::ZVK_CLI_Exec(const std::string& name, const std::string& payload, uint8_t& transferStatus,
                            uint8_t& exitStatus) {
  uint8_t frame[kZvkFrameSize];
  uint8_t reply[kZvkReplySize];
  std::memset(frame, 0, sizeof frame);
  std::memset(reply, 0, sizeof reply);

  // The first frame has room for 19 name characters and the NUL; a longer name would be cut into
  // another command, so it is refused before anything is sent.
  if (name.size() > kZvkMaxNameLength || name.find('\0') != std::string::npos ||
      payload.size() >= 0xFFFFFFFFull) {
    KIV_LOG_ERROR(kTag, "Command name or payload does not fit the ZVK frame: %.64s (payload %zu bytes)",
                  name.c_str(), payload.size());
    return 0;
  }
  // The structures are packed byte layouts, so they can be laid over the raw buffer. The zeroed
  // frame supplies the NUL and padding after the name.
  auto* first = reinterpret_cast<ZVK_FIRST_FRAME*>(frame);
  first->nameWidth = kZvkNameWidth;
  std::memcpy(first->name, name.data(), name.size());
  // The size check above keeps this sum within 32 bits. A payload of 300 bytes gives 301, or
  // 0x012D, sent as 2D 01 00 00.
  const uint32_t streamLength = static_cast<uint32_t>(payload.size() + 1);
  first->streamLength[0] = static_cast<uint8_t>(streamLength);
  first->streamLength[1] = static_cast<uint8_t>(streamLength >> 8);
  first->streamLength[2] = static_cast<uint8_t>(streamLength >> 16);
  first->streamLength[3] = static_cast<uint8_t>(streamLength >> 24);

  // The non-throwing form turns a failed allocation into the -1 result instead of an exception.
  std::unique_ptr<char[]> stream(new (std::nothrow) char[streamLength]);
  if (!stream) {
    logger()->error("Error while allocating memory for cmd buffer", kTag, __LINE__);
    return -1;
  }
  std::memcpy(stream.get(), payload.data(), payload.size());
  stream[payload.size()] = '\0';

  std::size_t sent = 0;
  std::size_t frames = 0;
  bool firstFrame = true;
  // Runs at least once, since an empty payload still has its NUL to send.
  while (sent < streamLength) {
    auto* r = reinterpret_cast<ZVK_FRAME_REPLY*>(reply);
    // For the first frame reply is still all zero, which gives the handle 0 that opens a transfer.
    frame[0] = r->handle[0];
    frame[1] = r->handle[1];
    std::size_t offset = firstFrame ? offsetof(ZVK_FIRST_FRAME, data) : offsetof(ZVK_NEXT_FRAME, data);
    std::size_t room = firstFrame ? kZvkFirstFrameData : kZvkNextFrameData;
    // A payload of 100 bytes makes a stream of 101, taken as 33, 57 and 11 bytes in three frames.
    std::size_t take = streamLength - sent < room ? streamLength - sent : room;
    std::memcpy(frame + offset, stream.get() + sent, take);
    sent += take;
    ++frames;
    // Received apart, so that a reply that is not taken leaves the last whole one in place.
    uint8_t answer[kZvkReplySize] = {};
    Received received;
    bool exchanged = execute(kZvkNetFn, kZvkCmdFrame, frame, static_cast<uint8_t>(kZvkFrameSize), answer,
                             static_cast<uint8_t>(kZvkReplySize), &received);
    // Only completion code 00 with the whole reply record counts: any other reply would be read
    // from the zeroed receive buffer as "accepted" and the command lost without a word.
    if (exchanged && !received.hasCompletionCode) {
      KIV_LOG_ERROR(kTag, "ZVK answered frame %zu of %s with an empty reply (no completion code)", frames,
                    name.c_str());
      exchanged = false;
    } else if (exchanged && received.completionCode != 0) {
      KIV_LOG_ERROR(kTag, "ZVK answered frame %zu of %s with completion code 0x%02x and %zu data bytes", frames,
                    name.c_str(), received.completionCode, received.dataLength);
      exchanged = false;
    } else if (exchanged && received.dataLength < kZvkReplySize) {
      KIV_LOG_ERROR(kTag, "ZVK answered frame %zu of %s with %zu of the %zu reply bytes", frames, name.c_str(),
                    received.dataLength, kZvkReplySize);
      exchanged = false;
    }
    if (!exchanged) {
      // These come from the frame before the failed one, or are 0 if the first frame failed. A
      // transfer status of 0 therefore means success only together with a return value of 1.
      transferStatus = r->transferStatus;
      exitStatus = r->exitStatus;
      return 0;
    }
    std::memcpy(reply, answer, sizeof reply);
    // Statuses 0 to 2 let the transfer go on; a higher one ends it without sending the rest. The
    // result is 1 because the exchange itself worked, and the caller must look at the status.
    if (r->transferStatus > 2) {
      transferStatus = r->transferStatus;
      exitStatus = r->exitStatus;
      return 1;
    }
    // Clears the name and length of the first frame, gives following frames their name width of 0
    // and pads a short last frame with zeros.
    std::memset(frame, 0, sizeof frame);
    firstFrame = false;
  }
  // The last reply tells whether the controller accepted the command: status 0 only. Its statuses
  // are handed back so that a final 1 or 2 is not taken for success.
  const auto* last = reinterpret_cast<const ZVK_FRAME_REPLY*>(reply);
  transferStatus = last->transferStatus;
  exitStatus = last->exitStatus;
  // ZVK_CLI_Cmd_Execution still holds mlock here, so the pause also delays the next sender.
  sleepMs(gCommandPauseMs.load());
  return 1;
}

// Turns the results of ZVK_CLI_Exec round: there 1 means the exchange worked, here 0 means the
// command was accepted. The channel is created after the lock is taken and destroyed before it is
// released, so opening the device and any set-up are serialised as well.
int IPMIUtils::ZVK_CLI_Cmd_Execution(const std::string& name, const std::string& payload) {
  std::lock_guard<std::mutex> guard(mlock);
  IPMIUtils channel;
  uint8_t transferStatus = 0;
  uint8_t exitStatus = 0;
  if (debugOn()) logger()->debug("Command to be executed on ZVK : " + name + " " + payload, kTag, __LINE__);
  int rc = channel.ZVK_CLI_Exec(name, payload, transferStatus, exitStatus);
  if (rc == 0) {
    logger()->error("Error occurred while executing ZVK_CLI_Exec", kTag, __LINE__);
    return 1;
  }
  if (rc < 0) return 1;
  if (transferStatus == 0) return 0;
  const char* what = nullptr;
  // A status with no text here, such as 2 or 7, ends in the general message; 8 is handled apart
  // because its message adds the payload size.
  switch (transferStatus) {
    case 1: what = "Input data is not complete"; break;
    case 3: what = "Error in index"; break;
    case 4: what = "Cli entries full"; break;
    case 5: what = "Provided command not supported"; break;
    case 6: what = "Memory could not be allocated"; break;
    default: break;
  }
  if (what != nullptr) {
    KIV_LOG_ERROR(kTag, "Transfer Status is 0x%x[%s] and Cmd Exit Status is 0x%x", transferStatus, what,
                  exitStatus);
  } else if (transferStatus == 8) {
    KIV_LOG_ERROR(kTag,
                  "Transfer Status is 0x%x[Request command length exceeded] and Cmd Exit Status is 0x%x. "
                  "Payload size:%zu",
                  transferStatus, exitStatus, payload.size());
  } else {
    logger()->error("ZVK Cli Command Execution failed", kTag, __LINE__);
  }
  return 1;
}

bool IPMIUtils::checkIPMIDBRequest() {
  KIV_LOG_DEBUG(kTag, "Checking IPMI door bell request");
  uint8_t reply[kDoorBellReplySize];
  std::memset(reply, 0, sizeof reply);
  bool ok;
  {
    // The lock covers the exchange only and is released before the reply is examined and logged.
    std::lock_guard<std::mutex> guard(mlock);
    ok = execute(kZvkNetFn, kZvkCmdDoorBell, nullptr, 0, reply, static_cast<uint8_t>(sizeof reply));
  }
  if (!ok) {
    logger()->error("An error occurred in checking ZVK request via IPMI", kTag, __LINE__);
    return false;
  }
  // The reply is text, NUL-terminated unless it fills the whole buffer.
  std::string text(reinterpret_cast<const char*>(reply), strnlen(reinterpret_cast<const char*>(reply), sizeof reply));
  KIV_LOG_DEBUG(kTag, "Return buffer from door bell: %s", text.c_str());
  return text.find("WriteInventory") != std::string::npos;
}

// A type other than 1 or 2 sends nothing and ends in the error path with 0. For type 1 a result of
// 0 can mean a failed exchange or no request; for type 2 it means failure only, as an answer gives
// 1 or 2.
int IPMIUtils::checkIPMIDBGenericRequest(int type) {
  uint8_t reply[kDoorBellReplySize];
  std::memset(reply, 0, sizeof reply);
  bool ok = false;
  if (type == 1 || type == 2) {
    std::lock_guard<std::mutex> guard(mlock);
    ok = execute(kZvkNetFn, type == 1 ? kZvkCmdDoorBell : kZvkCmdDoorBellType2, nullptr, 0, reply,
                 static_cast<uint8_t>(sizeof reply));
  }
  if (!ok) {
    logger()->error("An error occurred in checking ZVK request via IPMI", kTag, __LINE__);
    return 0;
  }
  return checkIPMIBuffer(type, reply);
}

// `reply` holds the 254 bytes of a door-bell reply.
int IPMIUtils::checkIPMIBuffer(int type, const uint8_t* reply) {
  if (reply == nullptr) return 0;
  if (type == 1) {
    std::string text(reinterpret_cast<const char*>(reply),
                     strnlen(reinterpret_cast<const char*>(reply), kDoorBellReplySize));
    return text.find("WriteInventory") != std::string::npos ? 1 : 0;
  }
  if (type == 2) {
    // Read as little-endian, whatever the host's byte order: 01 00 00 00 is 1 and gives 1, while
    // 00 01 00 00 is 256 and gives 2. The casts come before the shifts so that a high top byte
    // does not overflow a signed int.
    uint32_t value = uint32_t(reply[0]) | uint32_t(reply[1]) << 8 | uint32_t(reply[2]) << 16 |
                     uint32_t(reply[3]) << 24;
    return value == 1 ? 1 : 2;
  }
  return 0;
}

// The response data lands directly in the packed record. True tells that a response came, not that
// it filled every field.
bool GetDeviceIdInfo(_GET_DEVICE_ID& info) {
  IPMIUtils channel;
  return channel.execute(0x06, 0x01, nullptr, 0, reinterpret_cast<uint8_t*>(&info),
                         static_cast<uint8_t>(sizeof info));
}

bool GetCapabilities(_GET_BMC_CAPABILITIES& caps) {
  IPMIUtils channel;
  return channel.execute(0x06, 0x36, nullptr, 0, reinterpret_cast<uint8_t*>(&caps),
                         static_cast<uint8_t>(sizeof caps));
}

// The argument has no influence. Only bit 0 of the first data byte counts, so 0x03 gives true and
// 0x02 false; the buffer is zeroed first, so a response without data reads as false.
bool GetPartitionId(unsigned int /*unused*/) {
  constexpr uint8_t kSize = 8;
  std::unique_ptr<uint8_t[]> reply(new (std::nothrow) uint8_t[kSize]);
  if (!reply) {
    logger()->error("Unable to malloc enough memory for responseBuffer.", kTag, __LINE__);
    return false;
  }
  std::memset(reply.get(), 0, kSize);
  IPMIUtils channel;
  return channel.execute(0x34, 0x08, nullptr, 0, reply.get(), kSize) && (reply[0] & 1) != 0;
}

}  // namespace ipmi
