#pragma once
// The packet and the named-pipe routines shared by the daemon's request server and the client.
// One fixed-size packet travels per message: the client writes a request into the request pipe and
// reads one reply from its own reply pipe, named after its process ID.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kivFd.h"

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the pipe packet is little-endian and is laid out by the compiler: build on a little-endian host"
#endif

constexpr uint8_t KIV_PACKET_TYPE = 9;
constexpr uint16_t MSG_CODE_JSON_PACKET = 256;  // JSON text given on the client's command line
constexpr uint16_t MSG_CODE_JSON_FILE = 257;    // JSON text the client read from a file
constexpr uint16_t MSG_CODE_TEST_EVENT = 258;   // "<id>[ <location>]..." event-ID request
constexpr size_t KIV_PACKET_SIZE = 4096;
constexpr size_t KIV_PAYLOAD_SIZE = 4079;
// Longest request text a sender puts in: one byte short of the payload, so a NUL always follows.
constexpr size_t KIV_MAX_REQUEST_TEXT = KIV_PAYLOAD_SIZE - 1;
// Reply status values: delivered, not delivered, not sent for missing JSON properties.
constexpr uint32_t KIV_REPLY_DELIVERED = 0;
constexpr uint32_t KIV_REPLY_NOT_DELIVERED = 1;
constexpr uint32_t KIV_REPLY_MISSING_PROPERTIES = 2;
constexpr uint32_t KIV_REPLY_PAYLOAD_LENGTH = 8;

#pragma pack(push, 1)
struct _KIV_MESSAGE_HEADER {
  uint8_t packetType;
  uint8_t reserved[2];
  uint16_t messageCode;
  uint32_t payloadLength;
};

struct _KIV_MESSAGE_PACKET {
  _KIV_MESSAGE_HEADER header;
  int32_t clientPID;
  uint8_t reserved[4];
  // Request: text, NUL-padded. Reply: 64-bit status at the start, the rest 0.
  char payload[KIV_PAYLOAD_SIZE];
};
#pragma pack(pop)

static_assert(sizeof(_KIV_MESSAGE_HEADER) == 9, "packet header is 9 bytes");
static_assert(sizeof(_KIV_MESSAGE_PACKET) == KIV_PACKET_SIZE, "packet is 4096 bytes");
static_assert(offsetof(_KIV_MESSAGE_PACKET, header) == 0, "header at 0");
static_assert(offsetof(_KIV_MESSAGE_HEADER, packetType) == 0, "packetType at 0");
static_assert(offsetof(_KIV_MESSAGE_HEADER, messageCode) == 3, "messageCode at 3");
static_assert(offsetof(_KIV_MESSAGE_HEADER, payloadLength) == 5, "payloadLength at 5");
static_assert(offsetof(_KIV_MESSAGE_PACKET, clientPID) == 9, "clientPID at 9");
static_assert(offsetof(_KIV_MESSAGE_PACKET, payload) == 17, "payload at 17");

// Default bounds of the blocking steps, in milliseconds. Writers wait for room in the pipe and, when
// nobody reads the pipe yet, for a reader to appear; readers wait for the whole packet.
constexpr int KIV_PIPE_WRITE_TIMEOUT_MS = 5000;
constexpr int KIV_PIPE_READ_TIMEOUT_MS = 60000;

// Creates a FIFO at `path`, readable and writable by its owner only. False when it cannot be created,
// also when the path already exists.
bool kivCreatePipe(const char* path);

// Sends one whole packet into the FIFO at `path`. False when the path is not a FIFO or is a link, when
// no reader opens it within the bound, or when the packet is not written whole. `roomTimeoutMs` >= 0
// bounds the wait for room once a reader has it open (a busy reader with earlier packets queued)
// separately; by default that wait shares `timeoutMs`. `owner` >= 0 also refuses a FIFO that belongs
// neither to that user nor to root.
bool kivWritePipe(const char* path, _KIV_MESSAGE_PACKET* packet,
                  int timeoutMs = KIV_PIPE_WRITE_TIMEOUT_MS, int roomTimeoutMs = -1, long owner = -1);

// Receives one whole packet from the FIFO at `path` into the caller's 4096-byte buffer. False when the
// path is not a FIFO or is a link, or when no complete packet arrives within the bound (a writer that
// closes early, or having written less, is a failure: the rest of the buffer would be made up).
bool kivReadPipe(const char* path, _KIV_MESSAGE_PACKET* packet,
                 int timeoutMs = KIV_PIPE_READ_TIMEOUT_MS);

// Lower-level steps of the routines above, for a side that must hold its read end open before the
// peer writes (the client opens its reply pipe before it sends the request, so the server never waits
// for it). `flags` is O_RDONLY or O_RDWR. A read-only end opened while an earlier writer is still
// closing reports end of file once that writer is gone (Linux suppresses it only when no writer was
// there at the open): a reader that waits for a new peer opens read-write and relies on its bound. The open never blocks; the result is invalid when the path
// is missing, is a link or is not a FIFO.
kivFd kivOpenFifoForReading(const char* path, int flags);
// Waits up to timeoutMs for one whole packet on an open read end. `sliceMs` > 0 makes the wait wake
// that often and ask `keepWaiting(context)`; a false answer ends the wait as a failure.
bool kivReceivePacket(int fd, _KIV_MESSAGE_PACKET* packet, int timeoutMs, int sliceMs = 0,
                      bool (*keepWaiting)(void*) = nullptr, void* context = nullptr);

// Packet builders. A request copies at most KIV_MAX_REQUEST_TEXT bytes of `text` (false when the text
// is longer: it would not arrive whole).
bool kivBuildRequestPacket(_KIV_MESSAGE_PACKET* packet, uint16_t messageCode, const std::string& text,
                           int32_t clientPID);
void kivBuildReplyPacket(_KIV_MESSAGE_PACKET* packet, uint32_t status);
// The status of a reply: the low 32 bits of the 64-bit value at the start of the payload.
uint32_t kivReplyStatus(const _KIV_MESSAGE_PACKET& packet);
// The request text of a packet: the payload up to its first NUL or its end, whichever comes first.
std::string kivPayloadText(const _KIV_MESSAGE_PACKET& packet);

// The reply pipe of a client process: "/var/run/orxkivcli" followed by the process ID in decimal,
// under the scratch root when one is set.
std::string kivReplyPipePath(int pid);
