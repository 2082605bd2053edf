#pragma once
// The IPMI channel to the management controller (the ZVK) over the Linux IPMI device. Every command
// of the system ("WriteInventory", "QuillPost") and the door-bell poll travel through this class.
//
// A named command is a sequence of 60-byte OEM request frames (net function 0x3A, command 0x80)
// carrying the payload text followed by one NUL (the payload stream); every frame is answered with a
// 4-byte reply: transfer status, the transfer handle for the next frame, the command's exit status.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "kivFd.h"

namespace ipmi {

constexpr uint8_t kZvkNetFn = 0x3A;
constexpr uint8_t kZvkCmdFrame = 0x80;
constexpr uint8_t kZvkCmdDoorBell = 0x81;
constexpr uint8_t kZvkCmdDoorBellType2 = 0x82;

constexpr std::size_t kZvkFrameSize = 60;
constexpr uint8_t kZvkNameWidth = 0x14;
constexpr std::size_t kZvkMaxNameLength = 19;  // the name field holds 20 bytes with its NUL
constexpr std::size_t kZvkFirstFrameData = 33;
constexpr std::size_t kZvkNextFrameData = 57;
constexpr std::size_t kZvkReplySize = 4;
constexpr std::size_t kDoorBellReplySize = 254;

#pragma pack(push, 1)
// Data of the Get Device ID response after the completion code.
struct _GET_DEVICE_ID {
  uint8_t deviceId;
  uint8_t deviceRevision;
  uint8_t firmwareRevision1;
  uint8_t firmwareRevision2;
  uint8_t ipmiVersion;
  uint8_t additionalDeviceSupport;
  uint8_t manufacturerId[3];
  uint8_t productId[2];
  uint8_t auxFirmwareRevision[4];
};

// Data of the Get BT Interface Capabilities response after the completion code.
struct _GET_BMC_CAPABILITIES {
  uint8_t outstandingRequests;
  uint8_t inputBufferSize;
  uint8_t outputBufferSize;
  uint8_t responseTimeSeconds;
  uint8_t retries;
};

// First frame of a command. Multi-byte fields are little-endian byte arrays, so the layout does not
// depend on the host's byte order or alignment.
struct ZVK_FIRST_FRAME {
  uint8_t handle[2];       // 0 for the first frame
  uint8_t nameWidth;       // kZvkNameWidth
  char name[20];           // NUL-terminated, zero-padded
  uint8_t streamLength[4]; // payload length + 1 (the NUL)
  uint8_t data[kZvkFirstFrameData];
};

// Every following frame.
struct ZVK_NEXT_FRAME {
  uint8_t handle[2];  // bytes 1-2 of the previous reply, unchanged
  uint8_t nameWidth;  // 0
  uint8_t data[kZvkNextFrameData];
};

// The controller's reply to one frame (after the completion code).
struct ZVK_FRAME_REPLY {
  uint8_t transferStatus;
  uint8_t handle[2];
  uint8_t exitStatus;
};
#pragma pack(pop)

static_assert(sizeof(_GET_DEVICE_ID) == 15, "Get Device ID data is 15 bytes");
static_assert(sizeof(_GET_BMC_CAPABILITIES) == 5, "BT capabilities data is 5 bytes");
static_assert(sizeof(ZVK_FIRST_FRAME) == kZvkFrameSize, "command frames are 60 bytes");
static_assert(offsetof(ZVK_FIRST_FRAME, nameWidth) == 2, "first frame layout");
static_assert(offsetof(ZVK_FIRST_FRAME, name) == 3, "first frame layout");
static_assert(offsetof(ZVK_FIRST_FRAME, streamLength) == 23, "first frame layout");
static_assert(offsetof(ZVK_FIRST_FRAME, data) == 27, "first frame layout");
static_assert(sizeof(ZVK_NEXT_FRAME) == kZvkFrameSize, "command frames are 60 bytes");
static_assert(offsetof(ZVK_NEXT_FRAME, data) == 3, "following frame layout");
static_assert(sizeof(ZVK_FRAME_REPLY) == kZvkReplySize, "frame replies are 4 bytes");
static_assert(offsetof(ZVK_FRAME_REPLY, exitStatus) == 3, "frame reply layout");

// Number of exchanges a payload of `payloadLength` bytes needs: one for the first frame (33 stream
// bytes), one more for every further 57 bytes of the stream.
std::size_t zvkFrameCount(std::size_t payloadLength);

class IPMIUtils {
 public:
  // Opens the device; when it is missing, loads the IPMI modules and creates the node (twice at
  // most). Never fails as such: without a device every exchange fails.
  IPMIUtils();
  virtual ~IPMIUtils();
  IPMIUtils(const IPMIUtils&) = delete;
  IPMIUtils& operator=(const IPMIUtils&) = delete;

  // What a response held: its completion code (absent from an empty response) and the number of
  // data bytes after it, before any truncation to the caller's capacity.
  struct Received {
    bool hasCompletionCode = false;
    uint8_t completionCode = 0;
    std::size_t dataLength = 0;
  };

  // One request and its response. Writes at most responseCapacity bytes of response data (the bytes
  // after the completion code) to `response`. True when a response was received; `received`, when
  // given, tells what it held.
  bool execute(uint8_t netFunction, uint8_t command, const uint8_t* data, uint8_t dataLength,
               uint8_t* response, uint8_t responseCapacity, Received* received = nullptr);

  // Sends one named command on this object's device. 1: every frame acknowledged with a status of
  // 0 to 2, or a frame answered with a status above 2 (the statuses tell which); 0: an exchange
  // failed, or a frame's reply was not a whole reply with completion code 00; -1: no frame buffer.
  // The statuses are those of the last whole reply received.
  int ZVK_CLI_Exec(const std::string& name, const std::string& payload, uint8_t& transferStatus,
                   uint8_t& exitStatus);

  // What every sender uses: opens the device for this one command. 0 accepted, 1 otherwise.
  static int ZVK_CLI_Cmd_Execution(const std::string& name, const std::string& payload);

  // Door-bell poll: true when the controller asks for the inventory.
  bool checkIPMIDBRequest();
  // Typed door-bell poll (type 1: command 0x81, type 2: command 0x82) and its reply test.
  int checkIPMIDBGenericRequest(int type);
  int checkIPMIBuffer(int type, const uint8_t* reply);

  bool isDeviceOpen() const { return deviceFd.valid(); }

  // Admits one command or one door-bell exchange at a time in the whole process.
  static std::mutex mlock;

  // Waits of the transport. The defaults are the production values; tests shorten them.
  struct Timing {
    int commandPauseMs = 500;   // after every command whose frames were all acknowledged
    int deviceSetupMs = 3000;   // after loading the modules and creating the node
    int replyTimeoutMs = 5000;  // longest wait for one response
  };
  static Timing timing();
  static void setTiming(const Timing& timing);

 private:
  void openDevice();
  static void setUpDevice();

  kivFd deviceFd;
};

// Standard queries, each on a device opened for the call.
bool GetDeviceIdInfo(_GET_DEVICE_ID& info);
bool GetCapabilities(_GET_BMC_CAPABILITIES& caps);
bool GetPartitionId(unsigned int unused);

}  // namespace ipmi
