/*
 * Sends a command block through SG_IO and turns the outcome into one KIV_SCSI status. The block
 * built by cdb6 or ataPassThrough goes to query, which lets issue make the ioctl,
 * process_scsi_completion judge it and holds compare the bytes that arrived with the minimum. That
 * order is needed: the request header is judged only after a successful ioctl, and the length is
 * known only after the judgement. Results live in the caller's Exchange and buffer, so nothing is
 * kept between calls.
 */
#include "kivScsiPassThru.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kivLogFormat.h"
#include "kivScsiCommand.h"

namespace kivscsi {

Cdb cdb6(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4) {
  Cdb c;
  c.length = 6;
  c.bytes[0] = b0;
  c.bytes[1] = b1;
  c.bytes[2] = b2;
  c.bytes[3] = b3;
  c.bytes[4] = b4;
  return c;
}

Cdb ataPassThrough(uint8_t command, uint8_t feature, uint8_t lbaLow, uint8_t lbaMid, uint8_t lbaHigh,
                   bool extend, uint8_t lbaBits39to32) {
  Cdb c;
  c.length = 16;
  c.bytes[0] = 0x85;
  // The protocol sits in bits 4-1 and the extend flag in bit 0: protocol 4 gives 08h, or 09h for a
  // 48-bit command.
  c.bytes[1] = static_cast<uint8_t>((4 << 1) | (extend ? 1 : 0));  // PIO Data-In
  c.bytes[2] = 0x0E;  // from the device, length in blocks, taken from COUNT
  c.bytes[4] = feature;
  c.bytes[6] = 1;     // one 512-byte block
  c.bytes[8] = lbaLow;
  // The upper register bytes are interleaved with the lower ones, so LBA bits 39-32 come before
  // bits 15-8 in byte 10; bytes 7 and 11 (bits 31-24 and 47-40) stay 0.
  c.bytes[9] = lbaBits39to32;
  c.bytes[10] = lbaMid;
  c.bytes[12] = lbaHigh;
  c.bytes[14] = command;
  return c;
}

int issue(int fd, const Cdb& cdb, void* buffer, uint32_t length, unsigned timeoutMs, sg_io_hdr_t& io,
          uint8_t (&sense)[kSenseSize], int* savedErrno) {
  std::memset(&io, 0, sizeof io);
  std::memset(sense, 0, sizeof sense);
  if (buffer != nullptr && length > 0) std::memset(buffer, 0, length);
  io.interface_id = 'S';
  io.dxfer_direction = SG_DXFER_FROM_DEV;
  io.cmd_len = cdb.length;
  io.mx_sb_len = sizeof sense;
  io.dxfer_len = length;
  io.dxferp = buffer;
  io.cmdp = const_cast<unsigned char*>(cdb.bytes);
  io.sbp = sense;
  io.timeout = timeoutMs;
  int rc = ::ioctl(fd, SG_IO, &io);
  // Saved at once, since a later library call such as logging may overwrite errno.
  if (rc < 0 && savedErrno != nullptr) *savedErrno = errno;
  return rc;
}

bool holds(const char* name, uint64_t length, uint64_t minimum) {
  if (length >= minimum) return true;
  KIV_LOG_DEBUG(kTag, "IOCTL for %s returned %zu bytes. (Min expected: %zu)", name,
                static_cast<size_t>(length), static_cast<size_t>(minimum));
  return false;
}

int query(int fd, const Cdb& cdb, void* buffer, uint32_t size, Exchange& x, const Query& q,
          const char* caller, ResponseLog response, unsigned timeoutMs) {
  // Cleared first so that an Exchange used for a second command does not keep the earlier reply's
  // length when this ioctl fails.
  x.length = 0;
  int rc = issue(fd, cdb, buffer, size, timeoutMs, x.io, x.sense, &x.err);
  if (rc < 0) {
    if (q.ioctl != nullptr)
      KIV_LOG_DEBUG(kTag, "%s failed. (%d, %d)", q.ioctl, rc, x.err);
    else
      KIV_LOG_DEBUG(kTag, "IOCTL for %s failed. (%d, %d)", q.name, rc, x.err);
    return KIV_SCSI_IOCTL_FAILED;
  }
  // Runs even when the command is then judged failed; issue zeroed the buffer, so bytes within
  // `size` that never arrived print as 00.
  if (response != nullptr) response(static_cast<const uint8_t*>(buffer));
  int st = process_scsi_completion(&x.io, &x.length, caller);
  if (st != KIV_SCSI_OK) {
    if (q.command != nullptr)
      KIV_LOG_DEBUG(kTag, "%s failed.", q.command);
    else
      KIV_LOG_DEBUG(kTag, "%s command failed.", q.name);
    return st;
  }
  return holds(q.name, x.length, q.minimum) ? KIV_SCSI_OK : KIV_SCSI_SHORT_REPLY;
}

int standardInquiry(int fd, uint8_t (&reply)[256], Exchange& x, const char* caller) {
  // FCh is the allocation length 252 and must match the transfer size passed beside it.
  return query(fd, cdb6(0x12, 0x00, 0x00, 0x00, 0xFC), reply, 252, x,
               {"standard inquiry", 5, nullptr, "Standard inquiry command"}, caller);
}

}  // namespace kivscsi

namespace {

// Bytes that arrived. The driver's residual count comes from the host adapter: a negative one or one
// beyond the request would make the count larger than the receive buffer, so it is held to the
// request's bounds.
uint64_t transferred(const sg_io_hdr_t* io) {
  // With 252 bytes requested, a residual of 200 gives 52, one of 252 or more gives 0, and -4 gives
  // 252. Testing the sign first keeps the unsigned casts below from turning a negative value into
  // a huge one.
  if (io->resid <= 0) return io->dxfer_len;
  if (static_cast<unsigned>(io->resid) >= io->dxfer_len) return 0;
  return io->dxfer_len - static_cast<unsigned>(io->resid);
}

// Sense bytes that may be read: what the driver wrote, never more than the sense buffer holds.
unsigned senseCount(const sg_io_hdr_t* io) {
  if (io->sbp == nullptr) return 0;
  unsigned n = io->sb_len_wr;
  return n < io->mx_sb_len ? n : io->mx_sb_len;
}

void logCheck(const sg_io_hdr_t* io, const char* name) {
  if (!kivlog::enabled(kivlog::Level::Debug)) return;
  char senseText[256] = {};
  unsigned count = senseCount(io);
  if (io->sb_len_wr > 0) {
    size_t used = static_cast<size_t>(std::snprintf(senseText, sizeof senseText, "\n    Sense data:"));
    // snprintf returns the length it wanted to write, so `used` can pass the buffer size; the loop
    // condition then stops before the subtraction wraps.
    for (unsigned i = 0; i < count && used < sizeof senseText; ++i) {
      int w = std::snprintf(senseText + used, sizeof senseText - used, " %02x", io->sbp[i]);
      if (w < 0) break;
      used += static_cast<size_t>(w);
    }
  }
  KIV_LOG_DEBUG(kivscsi::kTag,
                "%s: sgiob: info=[0x%x]; masked_status=[0x%x]; host_status=[0x%x]; "
                "driver_status=[0x%x]; status=[0x%x]; sb_len_wr=[%d]; dxfer_len=[%u]; resid=[%d]%s",
                name != nullptr ? name : "", io->info, io->masked_status, io->host_status,
                io->driver_status, io->status, io->sb_len_wr, io->dxfer_len, io->resid, senseText);
}

// Sense key of fixed (70h) or descriptor (72h) sense data; -1 when the data gives none. The response
// code is bits 6-0 of byte 0: bit 7 of fixed-format data only marks the information field valid.
int senseKey(const sg_io_hdr_t* io) {
  unsigned count = senseCount(io);
  if (count < 2) return -1;
  const uint8_t code = io->sbp[0] & 0x7F;
  if (code == 0x72) return io->sbp[1] & 0x0F;
  // Fixed format keeps the key one byte further on than descriptor format, hence the third byte:
  // F0 00 05 gives code 70h and key 5.
  if (code == 0x70 && count >= 3) return io->sbp[2] & 0x0F;
  return -1;
}

constexpr unsigned char kDriverSense = 0x08;
constexpr unsigned kInfoCheck = 0x1;

}  // namespace

extern "C" int process_scsi_completion(sg_io_hdr_t* io, uint64_t* length, const char* name) {
  uint64_t unused = 0;
  // Lets the later writes go ahead without a null test each.
  if (length == nullptr) length = &unused;
  *length = 0;
  if (io == nullptr) return KIV_SCSI_COMMAND_FAILED;
  if ((io->info & kInfoCheck) == 0) {
    *length = transferred(io);
    return KIV_SCSI_OK;
  }
  logCheck(io, name);
  // The sense key is consulted only when the driver or the SCSI status (check condition, 02h)
  // points to sense data. Key 5 then returns with the length still 0, while key 3 falls through to
  // the general failure, which reports the bytes transferred.
  if ((io->driver_status & kDriverSense) != 0 || (io->status & 0x02) != 0) {
    int key = senseKey(io);
    if (key == 0x05) return KIV_SCSI_ILLEGAL_REQUEST;
    if (key == 0x0B) return KIV_SCSI_ABORTED_COMMAND;
  }
  *length = transferred(io);
  return KIV_SCSI_COMMAND_FAILED;
}
