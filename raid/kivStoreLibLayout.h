#pragma once
// Byte layouts of the MegaRAID storage library's command interface: the 40-byte command block that
// its one entry point takes, and every reply, input and event block the system reads or writes.
// The binding (kivStoreLibInterface) and our stand-in library (sim/storelib) both build on this one
// header, so the two cannot drift apart. All blocks are little-endian and packed; a field is named
// only where the system reads or writes it, everything else is reserved padding that the caller
// zero-fills. Offsets are pinned by the static_asserts below each block.
#include <cstddef>
#include <cstdint>

static_assert(sizeof(void*) == 8, "the library's blocks carry 64-bit pointers");

namespace kivsl {

// The library's file name (loaded by bare name through the library search path) and its entry point.
constexpr const char* kLibraryName = "libstorelib.so";
constexpr const char* kEntryPointName = "ProcessLibCommand";

// Command types and commands.
constexpr uint8_t kTypeLibrary = 0;
constexpr uint8_t kCmdInitLib = 0;
constexpr uint8_t kCmdRegisterAen = 1;
constexpr uint8_t kCmdUnregisterAen = 2;
constexpr uint8_t kCmdGetCtrlList = 3;
constexpr uint8_t kCmdExitLib = 9;

constexpr uint8_t kTypeController = 1;
constexpr uint8_t kCmdCtrlInfo = 0;
constexpr uint8_t kCmdCtrlPdList = 4;
constexpr uint8_t kCmdCtrlEnclList = 5;
constexpr uint8_t kCmdCtrlPciInfo = 11;
constexpr uint8_t kCmdCtrlLdList = 13;

constexpr uint8_t kTypeDrive = 2;
constexpr uint8_t kCmdPdInfo = 0;

constexpr uint8_t kTypeVolume = 3;
constexpr uint8_t kCmdLdInfo = 0;
constexpr uint8_t kCmdLdMembers = 11;

constexpr uint8_t kTypePassThrough = 6;
constexpr uint8_t kCmdDcmd = 3;
// DCMD opcodes sent through the pass-through command.
constexpr uint32_t kOpcodeMfcMfg = 0x010E0301;  // manufacturing data: the controller's serial number
constexpr uint32_t kOpcodeSafeId = 0x01160300;  // safe ID: read only to gate the manufacturing data
constexpr uint8_t kDcmdFlags = 2;

constexpr uint8_t kTypeEventLog = 7;
constexpr uint8_t kCmdEventLogInfo = 0;

// Library statuses that the system tells apart (0 is success, any other value a failure).
constexpr uint32_t kStatusOk = 0;
constexpr uint32_t kStatusInitNotDone = 0x8001;
constexpr uint32_t kStatusFailed = 0x8002;
constexpr uint32_t kStatusWmiInitFailed = 0x8003;
constexpr uint32_t kStatusWmiRegistrationFailed = 0x8004;
constexpr uint32_t kStatusComInitFailed = 0x8006;
constexpr uint32_t kStatusInvalidEventMask = 0x8007;
constexpr uint32_t kStatusCommandTimeout = 0x8009;
constexpr uint32_t kStatusInvalidController = 0x800A;
constexpr uint32_t kStatusMemoryAllocationFailed = 0x8015;
constexpr uint32_t kStatusSysfsNotPresent = 0x801E;
constexpr uint32_t kStatusAccessLevel = 0x802B;
constexpr uint32_t kStatusNotPresent = 0x802C;

// Room of the replies.
constexpr size_t kMaxControllers = 64;
constexpr size_t kMaxDrives = 256;
constexpr size_t kMaxVolumes = 256;
constexpr size_t kMaxMembers = 256;
constexpr size_t kMaxAenEntries = 64;

// A controller id whose top byte is 0 is a MegaRAID controller; its low 24 bits are its number.
constexpr uint32_t kControllerNumberMask = 0x00FFFFFF;
inline bool isMegaRaidId(uint32_t id) { return (id >> 24) == 0; }

}  // namespace kivsl

#pragma pack(push, 1)

// The command block. Every command zero-fills it, then sets the fields it uses.
struct _SL_LIB_CMD_PARAM_T {
  uint8_t cmdType;
  uint8_t cmd;
  uint8_t initLib;  // 1 in the initialise command
  uint8_t reserved3;
  uint32_t ctrlId;
  uint16_t pdDeviceId;  // drive information
  uint8_t ldTargetId;   // volume information, volume members
  uint8_t reserved11[5];
  union {
    void* pointer;      // event registration: the _SL_REG_AEN_INPUT_T
    uint32_t uniqueId;  // event unregistration
    uint8_t bytes[8];
  } cmdParam;
  uint32_t reserved24;
  uint32_t dataSize;  // bytes at pData
  void* pData;        // the reply buffer, or the pass-through input block
};
static_assert(sizeof(_SL_LIB_CMD_PARAM_T) == 40, "command block size");
static_assert(offsetof(_SL_LIB_CMD_PARAM_T, ctrlId) == 4, "command block ctrlId");
static_assert(offsetof(_SL_LIB_CMD_PARAM_T, pdDeviceId) == 8, "command block pdDeviceId");
static_assert(offsetof(_SL_LIB_CMD_PARAM_T, ldTargetId) == 10, "command block ldTargetId");
static_assert(offsetof(_SL_LIB_CMD_PARAM_T, cmdParam) == 16, "command block cmdParam");
static_assert(offsetof(_SL_LIB_CMD_PARAM_T, dataSize) == 28, "command block dataSize");
static_assert(offsetof(_SL_LIB_CMD_PARAM_T, pData) == 32, "command block pData");

// The library's entry point.
typedef uint32_t (*KIV_SL_PROCESS_LIB_COMMAND)(_SL_LIB_CMD_PARAM_T* command);

// Controller list: the reply of the initialise and controller-list commands.
struct KIV_SL_CTRL_LIST {
  uint16_t count;
  uint8_t simulation;  // 1 when the library runs in simulation mode
  uint8_t reserved3;
  uint32_t ctrlId[kivsl::kMaxControllers];  // entries beyond the count zero
};
static_assert(sizeof(KIV_SL_CTRL_LIST) == 260, "controller list size");
static_assert(offsetof(KIV_SL_CTRL_LIST, simulation) == 2, "controller list simulation flag");
static_assert(offsetof(KIV_SL_CTRL_LIST, ctrlId) == 4, "controller list ids");

// Input block of the DCMD pass-through (type 6, command 3).
struct KIV_SL_DCMD_INPUT {
  uint32_t dataTransferLength;  // bytes of reply data at pReply
  uint32_t opcode;
  uint32_t reserved8;
  uint8_t flags;  // kDcmdFlags
  uint8_t reserved13[3];
  uint8_t mbox[12];  // byte 0: the command's argument
  void* pReply;      // unaligned
};
static_assert(sizeof(KIV_SL_DCMD_INPUT) == 36, "pass-through input size");
static_assert(offsetof(KIV_SL_DCMD_INPUT, opcode) == 4, "pass-through opcode");
static_assert(offsetof(KIV_SL_DCMD_INPUT, flags) == 12, "pass-through flags");
static_assert(offsetof(KIV_SL_DCMD_INPUT, mbox) == 16, "pass-through mailbox");
static_assert(offsetof(KIV_SL_DCMD_INPUT, pReply) == 28, "pass-through reply pointer");

// Controller information.
struct _MR_CTRL_INFO {
  uint16_t pciVendorId;
  uint16_t pciDeviceId;
  uint16_t pciSubVendorId;
  uint16_t pciSubDeviceId;
  uint8_t reserved8[1592];
  // The firmware version text starts here, NUL-terminated; the reply ends with this field, so a
  // text without its NUL is bounded by it.
  char firmwareText[784];
};
static_assert(sizeof(_MR_CTRL_INFO) == 2384, "controller information size");
static_assert(offsetof(_MR_CTRL_INFO, pciSubDeviceId) == 6, "controller information ids");
static_assert(offsetof(_MR_CTRL_INFO, firmwareText) == 1600, "controller information firmware");

// PCI information of a controller.
struct KIV_SL_PCI_INFO {
  uint32_t bus;
  uint8_t device;
  uint8_t function;
  uint8_t reserved6[74];
  uint32_t segment;
  uint8_t reserved84[28];
};
static_assert(sizeof(KIV_SL_PCI_INFO) == 112, "PCI information size");
static_assert(offsetof(KIV_SL_PCI_INFO, device) == 4, "PCI information device");
static_assert(offsetof(KIV_SL_PCI_INFO, function) == 5, "PCI information function");
static_assert(offsetof(KIV_SL_PCI_INFO, segment) == 80, "PCI information segment");

// Manufacturing data (DCMD kOpcodeMfcMfg).
struct _MR_MFC_MFG {
  uint8_t reserved0[2];
  char serialNumber[30];  // NUL-terminated when shorter than the field
};
static_assert(sizeof(_MR_MFC_MFG) == 32, "manufacturing data size");
static_assert(offsetof(_MR_MFC_MFG, serialNumber) == 2, "manufacturing data serial number");

// Safe ID (DCMD kOpcodeSafeId); its contents are not read.
struct KIV_MR_SAFE_ID {
  uint8_t bytes[41];
};
static_assert(sizeof(KIV_MR_SAFE_ID) == 41, "safe ID size");

// Drive list.
struct KIV_MR_PD_ADDRESS {
  uint16_t deviceId;
  uint8_t reserved2[22];
};
struct _MR_PD_LIST {
  uint32_t size;
  uint32_t count;
  KIV_MR_PD_ADDRESS addr[kivsl::kMaxDrives];
};
static_assert(sizeof(KIV_MR_PD_ADDRESS) == 24, "drive list entry size");
static_assert(sizeof(_MR_PD_LIST) == 6152, "drive list size");
static_assert(offsetof(_MR_PD_LIST, count) == 4, "drive list count");
static_assert(offsetof(_MR_PD_LIST, addr) == 8, "drive list entries");

// Drive information. The drive's SCSI inquiry data starts at byte 4.
struct _MR_PD_INFO {
  uint8_t reserved0[4];
  uint8_t inquiryHead[8];
  char vendorId[8];
  char productId[16];
  char productRevision[4];
  char serialNumber[32];  // inquiry bytes 36-67
  uint8_t inquiryTail[28];
  uint8_t reserved100[65];
  uint8_t scsiDevType;  // 0: direct-access disk
  uint8_t reserved166[18];
  uint16_t fwState;
  uint8_t reserved186[3];
  uint8_t interfaceByte;  // interface type in the high four bits
  uint8_t reserved190[42];
  uint64_t rawSize;  // blocks
  uint8_t reserved240[19];
  uint8_t slotNumber;
  uint8_t reserved260[110];
  uint8_t mediaType;  // 0 rotating, any other value solid state
  uint8_t reserved371[33];
  uint16_t userDataBlockSize;
  uint8_t reserved406[106];
};
static_assert(sizeof(_MR_PD_INFO) == 512, "drive information size");
static_assert(offsetof(_MR_PD_INFO, vendorId) == 12, "drive information vendor");
static_assert(offsetof(_MR_PD_INFO, productId) == 20, "drive information product");
static_assert(offsetof(_MR_PD_INFO, productRevision) == 36, "drive information revision");
static_assert(offsetof(_MR_PD_INFO, serialNumber) == 40, "drive information serial number");
static_assert(offsetof(_MR_PD_INFO, scsiDevType) == 165, "drive information device type");
static_assert(offsetof(_MR_PD_INFO, fwState) == 184, "drive information firmware state");
static_assert(offsetof(_MR_PD_INFO, interfaceByte) == 189, "drive information interface");
static_assert(offsetof(_MR_PD_INFO, rawSize) == 232, "drive information raw size");
static_assert(offsetof(_MR_PD_INFO, slotNumber) == 259, "drive information slot");
static_assert(offsetof(_MR_PD_INFO, mediaType) == 370, "drive information media type");
static_assert(offsetof(_MR_PD_INFO, userDataBlockSize) == 404, "drive information block size");

// Volume list.
struct KIV_MR_LD_ENTRY {
  uint8_t targetId;
  uint8_t reserved1[15];
};
struct KIV_SL_LD_LIST {
  uint32_t count;
  uint32_t reserved4;
  KIV_MR_LD_ENTRY ld[kivsl::kMaxVolumes];
};
static_assert(sizeof(KIV_MR_LD_ENTRY) == 16, "volume list entry size");
static_assert(sizeof(KIV_SL_LD_LIST) == 4104, "volume list size");
static_assert(offsetof(KIV_SL_LD_LIST, ld) == 8, "volume list entries");

// Volume information.
struct _MR_LD_INFO {
  uint8_t targetId;
  uint8_t reserved1[31];
  uint8_t primaryRaidLevel;
  uint8_t raidLevelQualifier;
  uint8_t secondaryRaidLevel;
  uint8_t reserved35[2];
  uint8_t spanDepth;
  uint8_t state;
  uint8_t reserved39[217];
  uint64_t size;  // blocks
  uint8_t reserved264[48];
  uint8_t durableName[16];
  uint8_t reserved328[56];
};
static_assert(sizeof(_MR_LD_INFO) == 384, "volume information size");
static_assert(offsetof(_MR_LD_INFO, primaryRaidLevel) == 32, "volume information primary level");
static_assert(offsetof(_MR_LD_INFO, raidLevelQualifier) == 33, "volume information qualifier");
static_assert(offsetof(_MR_LD_INFO, secondaryRaidLevel) == 34, "volume information secondary level");
static_assert(offsetof(_MR_LD_INFO, spanDepth) == 37, "volume information span depth");
static_assert(offsetof(_MR_LD_INFO, state) == 38, "volume information state");
static_assert(offsetof(_MR_LD_INFO, size) == 256, "volume information size field");
static_assert(offsetof(_MR_LD_INFO, durableName) == 312, "volume information durable name");

// Member drives of a volume.
struct KIV_SL_LD_MEMBERS {
  uint32_t count;
  uint16_t deviceId[kivsl::kMaxMembers];
};
static_assert(sizeof(KIV_SL_LD_MEMBERS) == 516, "volume members size");
static_assert(offsetof(KIV_SL_LD_MEMBERS, deviceId) == 4, "volume members ids");

// Enclosure list; its contents are not read.
struct _MR_ENCL_LIST {
  uint8_t bytes[4616];
};
static_assert(sizeof(_MR_ENCL_LIST) == 4616, "enclosure list size");

// Event-log information of one controller.
struct _MR_EVT_LOG_INFO {
  uint32_t newestSeqNum;
  uint32_t oldestSeqNum;
  uint32_t clearSeqNum;
  uint32_t shutdownSeqNum;
  uint32_t bootSeqNum;
};
static_assert(sizeof(_MR_EVT_LOG_INFO) == 20, "event-log information size");

// The MegaRAID event detail, as the library hands it on.
struct KIV_MR_EVT_DETAIL {
  uint32_t seqNum;
  uint32_t timeStamp;
  uint32_t code;
  uint16_t locale;  // bit mask: 0x0001 volume, 0x0002 drive, ... 0xFFFF all
  uint8_t reserved14;
  int8_t eventClass;  // -2 debug, -1 progress, 0 information, 1 warning, 2 critical, 3 fatal, 4 dead
  uint8_t argType;    // which union member the argument bytes hold
  uint8_t reserved17[15];
  uint8_t args[96];
  char description[128];  // NUL-terminated when shorter than the field
};
static_assert(sizeof(KIV_MR_EVT_DETAIL) == 256, "event detail size");
static_assert(offsetof(KIV_MR_EVT_DETAIL, code) == 8, "event detail code");
static_assert(offsetof(KIV_MR_EVT_DETAIL, locale) == 12, "event detail locale");
static_assert(offsetof(KIV_MR_EVT_DETAIL, eventClass) == 15, "event detail class");
static_assert(offsetof(KIV_MR_EVT_DETAIL, argType) == 16, "event detail argument type");
static_assert(offsetof(KIV_MR_EVT_DETAIL, args) == 32, "event detail arguments");
static_assert(offsetof(KIV_MR_EVT_DETAIL, description) == 128, "event detail description");

// What the library hands to the registered callback, on its own thread.
struct _SL_EVENT_DETAIL_T {
  uint16_t status;  // 0 for a valid event
  uint8_t reserved2[2];
  uint32_t ctrlId;
  uint8_t reserved8[4];
  KIV_MR_EVT_DETAIL evtDetail;
};
static_assert(sizeof(_SL_EVENT_DETAIL_T) == 268, "library event size");
static_assert(offsetof(_SL_EVENT_DETAIL_T, ctrlId) == 4, "library event controller id");
static_assert(offsetof(_SL_EVENT_DETAIL_T, evtDetail) == 12, "library event detail");

typedef uint32_t (*KIV_SL_AEN_CALLBACK)(_SL_EVENT_DETAIL_T* event);

// Event registration input: one entry per controller.
struct KIV_SL_AEN_ENTRY {
  uint32_t ctrlId;
  uint16_t localeMask;  // 0xFFFF: all locales
  uint8_t reserved6;
  int8_t eventClass;  // lowest class delivered; 0 information and above
  uint32_t seqNum;    // sequence number to start from
};
struct _SL_REG_AEN_INPUT_T {
  uint32_t count;  // entries used
  KIV_SL_AEN_ENTRY entry[kivsl::kMaxAenEntries];
  KIV_SL_AEN_CALLBACK callback;  // unaligned
};
static_assert(sizeof(KIV_SL_AEN_ENTRY) == 12, "registration entry size");
static_assert(offsetof(KIV_SL_AEN_ENTRY, localeMask) == 4, "registration entry locale");
static_assert(offsetof(KIV_SL_AEN_ENTRY, eventClass) == 7, "registration entry class");
static_assert(offsetof(KIV_SL_AEN_ENTRY, seqNum) == 8, "registration entry sequence number");
static_assert(sizeof(_SL_REG_AEN_INPUT_T) == 780, "registration input size");
static_assert(offsetof(_SL_REG_AEN_INPUT_T, entry) == 4, "registration input entries");
static_assert(offsetof(_SL_REG_AEN_INPUT_T, callback) == 772, "registration input callback");

// Event registration output.
struct _SL_REG_AEN_OUTPUT_T {
  uint8_t reserved0[260];
  uint32_t uniqueId;  // names the registration in the unregistration
};
static_assert(sizeof(_SL_REG_AEN_OUTPUT_T) == 264, "registration output size");
static_assert(offsetof(_SL_REG_AEN_OUTPUT_T, uniqueId) == 260, "registration output unique id");

#pragma pack(pop)
