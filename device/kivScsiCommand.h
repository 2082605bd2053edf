#pragma once
// The one SG_IO call of the drive queries (internal to device/): the request is framed here, the
// judgement and the reply tests are the query's own.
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

// ATA PASS-THROUGH(16), PIO data-in, one 512-byte block counted in blocks from the COUNT field.
// `extend` marks a 48-bit command whose upper register bytes are sent too.
Cdb ataPassThrough(uint8_t command, uint8_t feature, uint8_t lbaLow, uint8_t lbaMid, uint8_t lbaHigh,
                   bool extend = false, uint8_t lbaBits39to32 = 0);

// One request with data from the device into `buffer` (zero-filled here for `length` bytes) and a
// zero-filled sense buffer. Returns the ioctl result; on failure *savedErrno holds its errno. `io`
// is filled for process_scsi_completion; its sense pointer points into `sense`.
int issue(int fd, const Cdb& cdb, void* buffer, uint32_t length, unsigned timeoutMs, sg_io_hdr_t& io,
          uint8_t (&sense)[kSenseSize], int* savedErrno);

// Big- and little-endian fields of a reply.
inline uint32_t be16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }
inline uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8); }
inline uint32_t le32(const uint8_t* p) { return le16(p) | (le16(p + 2) << 16); }

}  // namespace kivscsi
