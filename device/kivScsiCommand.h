#pragma once
// The one SG_IO call of the drive queries (internal to device/): the request is framed here, and
// the exchange every query makes of it (call, judgement, least reply length, their debug lines)
// is written once; what the reply means is the query's own.
#include <scsi/sg.h>
#include <stddef.h>
#include <stdint.h>

namespace kivscsi {

constexpr const char* kTag = "SCSI_INFO";
constexpr unsigned kTimeoutMs = 60000;
constexpr unsigned kSenseSize = 32;

// A command descriptor block of 6, 10 or 16 bytes, zero-filled before its bytes are set.
struct Cdb {
  uint8_t bytes[16] = {};
  uint8_t length = 0;
};

// A 6-byte CDB of these five bytes (the control byte 0).
Cdb cdb6(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4);

// ATA PASS-THROUGH(16), PIO data-in, one 512-byte block counted in blocks from the COUNT field.
// `extend` marks a 48-bit command whose upper register bytes are sent too.
Cdb ataPassThrough(uint8_t command, uint8_t feature, uint8_t lbaLow, uint8_t lbaMid, uint8_t lbaHigh,
                   bool extend = false, uint8_t lbaBits39to32 = 0);

// One request with data from the device into `buffer` (zero-filled here for `length` bytes) and a
// zero-filled sense buffer. Returns the ioctl result; on failure *savedErrno holds its errno. `io`
// is filled for process_scsi_completion; its sense pointer points into `sense`.
int issue(int fd, const Cdb& cdb, void* buffer, uint32_t length, unsigned timeoutMs, sg_io_hdr_t& io,
          uint8_t (&sense)[kSenseSize], int* savedErrno);

// One request of a drive query and what came of it.
struct Exchange {
  sg_io_hdr_t io;
  uint8_t sense[kSenseSize];
  int err = 0;          // errno of a failed SG_IO call
  uint64_t length = 0;  // reply bytes that arrived
};

// How a query names itself in the debug log, and the reply bytes it needs (0: any). Its failures
// read "IOCTL for <name> failed. (rc, errno)", "<name> command failed." and "IOCTL for <name>
// returned N bytes. (Min expected: M)"; where the first two read otherwise, `ioctl` and `command`
// hold their text before " failed.".
struct Query {
  const char* name;
  uint64_t minimum;
  const char* ioctl = nullptr;
  const char* command = nullptr;
};

// A debug line of the reply's first bytes, written after a successful SG_IO call and before the
// completion is judged.
using ResponseLog = void (*)(const uint8_t* reply);

// Issues `cdb` into `buffer`, judges the completion (`caller` names it in the judgement's debug
// line) and checks that q.minimum bytes arrived. A failure is logged as `q` says and returned:
// KIV_SCSI_IOCTL_FAILED, the completion's status or KIV_SCSI_SHORT_REPLY. x.length holds the bytes
// that arrived, also after a failed command (0 after a failed call).
int query(int fd, const Cdb& cdb, void* buffer, uint32_t size, Exchange& x, const Query& q,
          const char* caller, ResponseLog response = nullptr, unsigned timeoutMs = kTimeoutMs);

// The standard INQUIRY (252 bytes asked for, 5 needed) as the queries that read it log it.
int standardInquiry(int fd, uint8_t (&reply)[256], Exchange& x, const char* caller);

// False, with the debug line of a short reply, when fewer than `minimum` bytes of the reply named
// `name` arrived.
bool holds(const char* name, uint64_t length, uint64_t minimum);

// Big- and little-endian fields of a reply.
inline uint32_t be16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }
inline uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8); }
inline uint32_t le32(const uint8_t* p) { return le16(p) | (le16(p + 2) << 16); }

}  // namespace kivscsi
