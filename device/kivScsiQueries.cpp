#include "kivScsiQueries.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kivCPtr.h"
#include "kivLogFormat.h"
#include "kivScsiCommand.h"

using kivscsi::be16;
using kivscsi::be32;
using kivscsi::Cdb;
using kivscsi::cdb6;
using kivscsi::Exchange;
using kivscsi::holds;
using kivscsi::query;
using kivscsi::kTag;
using kivscsi::le16;
using kivscsi::le32;

namespace {

constexpr unsigned kAtaBlock = 512;
constexpr uint8_t kAtaIdentify = 0xEC;
constexpr uint8_t kAtaReadLogExt = 0x2F;
constexpr uint8_t kAtaSmart = 0xB0;

// A 10-byte CDB: operation code, byte 1, byte 2 and the allocation length in bytes 7-8.
Cdb cdb10(uint8_t op, uint8_t b1, uint8_t b2, uint16_t allocation) {
  Cdb c;
  c.length = 10;
  c.bytes[0] = op;
  c.bytes[1] = b1;
  c.bytes[2] = b2;
  c.bytes[7] = static_cast<uint8_t>(allocation >> 8);
  c.bytes[8] = static_cast<uint8_t>(allocation);
  return c;
}

// LOG SENSE(10) of the cumulative values (page control 01b) of one page.
Cdb logSense(uint8_t page, uint16_t allocation) {
  return cdb10(0x4D, 0x00, static_cast<uint8_t>(0x40 | page), allocation);
}

bool isLogPage(const uint8_t* b, uint8_t code) { return (b[0] & 0x3F) == code; }

// Bytes [off, off + len) of a log page are read only when they lie within `size` (what arrived),
// within the page (4 + its page length) and within the parameter whose 4-byte header is at `param`
// (4 + its parameter length): a page or parameter that claims more than arrived is cut there, and a
// field beyond the page or its parameter is refused.
bool logField(const uint8_t* b, uint64_t size, size_t param, size_t off, size_t len) {
  uint64_t end = std::min<uint64_t>(size, 4u + be16(b + 2));
  if (param + 4 > end) return false;
  end = std::min<uint64_t>(end, param + 4u + b[param + 3]);
  return off + len <= end;
}

char* copyOf(const uint8_t* bytes, size_t n, size_t allocation) {
  char* out = static_cast<char*>(std::calloc(allocation, 1));
  if (out != nullptr) std::memcpy(out, bytes, n);
  return out;
}

// A temperature statistics page (05h) of a non-zero revision whose statistic at `at` (its flags in
// the statistic's last byte) is supported or valid.
bool temperatureStatistic(const char* page, unsigned long length, size_t at, int* out) {
  if (page == nullptr || out == nullptr || length < at + 8) return false;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(page);
  if (b[2] != 0x05 || (b[0] == 0 && b[1] == 0)) return false;
  if ((b[at + 7] & 0xC0) == 0) return false;
  *out = static_cast<int8_t>(b[at]);
  return true;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------- SAS drives

int get_unit_temp(int fd) {
  uint8_t b[4096] = {};
  Exchange x;
  int st = query(fd, logSense(0x2F, 98), b, 98, x, {"LOG SENSE(6Fh)", 11}, __func__);
  if (st != 0) return st;
  // The informational-exceptions general parameter: ASC, ASCQ, most recent temperature.
  if (isLogPage(b, 0x2F) && logField(b, x.length, 4, 10, 1) && b[10] != 0xFF) return b[10];
  return -1;
}

int get_sas_health(int fd) {
  uint8_t b[4096] = {};
  Exchange x;
  int st = query(fd, logSense(0x2F, 98), b, 98, x, {"LOG SENSE(6Fh)", 10}, __func__,
                 [](const uint8_t* r) {
                   KIV_LOG_DEBUG(kTag, "SAS Health Response: %02x %02x %02x", r[0], r[8], r[9]);
                 });
  if (st != 0) return st;
  if (isLogPage(b, 0x2F) && logField(b, x.length, 4, 8, 2)) return (b[8] << 8) + b[9];
  return -1;
}

char* get_sas_temp(int fd) {
  uint8_t b[4096] = {};
  Exchange x;
  if (query(fd, logSense(0x0D, 16), b, 16, x, {"LOG SENSE(4Dh)", 4}, __func__) != 0) return nullptr;
  // The whole page length: a page longer than the 16 bytes asked for is refused, not cut.
  const size_t t = be16(b + 2) + 4u;
  if (!holds("LOG SENSE(4Dh)", x.length, t)) return nullptr;
  return copyOf(b, t, t);
}

int sas_parse_current(const char* page) {
  if (page == nullptr) return 0;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(page);
  // The copy holds its page length + 4 bytes: nothing beyond is read.
  if (!logField(b, UINT64_MAX, 4, 9, 1)) return 0;
  if (b[4] != 0 || b[5] != 0) return 0;
  return static_cast<int8_t>(b[9]);
}

int sas_parse_mcot(const char* page) {
  if (page == nullptr) return 0;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(page);
  if (!logField(b, UINT64_MAX, 10, 15, 1)) return 0;
  if (b[10] != 0 || b[11] != 1) return 0;
  return static_cast<int8_t>(b[15]);
}

int get_sas_ssd_wear(int fd) {
  uint8_t b[4096] = {};
  Exchange x;
  int st = query(fd, logSense(0x11, 16), b, 16, x, {"LOG SENSE(51h)", 12}, __func__,
                 [](const uint8_t* r) {
                   KIV_LOG_DEBUG(kTag, "Wear Response: %02x %02x %02x", r[0], r[3], r[11]);
                 });
  if (st != 0) return st;
  // Only the percentage used endurance indicator parameter (page length 8).
  if (isLogPage(b, 0x11) && be16(b + 2) == 8 && logField(b, x.length, 4, 11, 1)) return b[11];
  return 255;
}

int get_sas_pwron(int fd) {
  uint8_t b[4096] = {};
  Exchange x;
  int st = query(fd, logSense(0x15, 32), b, 32, x, {"LOG SENSE(55h)", 12}, __func__);
  if (st != 0) return st;
  // Background scan status parameter: accumulated power-on minutes in its first four bytes.
  if (isLogPage(b, 0x15) && logField(b, x.length, 4, 8, 4))
    return static_cast<int32_t>(be32(b + 8)) / 60;
  return -1;
}

char* get_identify_info(int fd) {
  uint8_t b[256] = {};
  Exchange x;
  if (kivscsi::standardInquiry(fd, b, x, __func__) != 0) return nullptr;
  const size_t t = b[4] + 4u;
  if (!holds("standard inquiry", x.length, t)) return nullptr;
  return copyOf(b, t, t + 1);
}

uint64_t get_disk_capacity(int fd) {
  uint8_t b[4096] = {};
  Exchange x;
  if (query(fd, cdb10(0x25, 0, 0, 0), b, sizeof b, x, {"READ CAPACITY", 4}, __func__) != 0)
    return 0;
  const uint32_t last = be32(b);
  if (last != 0xFFFFFFFFu) return last;

  // The last block address does not fit 32 bits: READ CAPACITY(16) (SERVICE ACTION IN).
  Cdb c;
  c.length = 16;
  c.bytes[0] = 0x9E;
  c.bytes[1] = 0x10;
  c.bytes[12] = 0x10;  // allocation length 4096 in bytes 10-13
  if (query(fd, c, b, sizeof b, x, {"READ CAPACITY 16", 8}, __func__) != 0) return 0;
  return (static_cast<uint64_t>(be32(b)) << 32) | be32(b + 4);
}

uint64_t get_defect_data_size(int fd, unsigned char flags) {
  uint8_t b[4096] = {};
  Exchange x;
  const Cdb c = cdb10(0x37, 0x00, flags, 4096);
  if (query(fd, c, b, sizeof b, x, {"READ DEFECT DATA", 4}, __func__) != 0) return 0;
  // The count comes from the list length in the header, also for a list longer than the buffer.
  const uint32_t length = be16(b + 2);
  switch (b[1] & 0x07) {
    case 0:  // short block
    case 6:  // vendor specific
      return length / 4;
    case 4:  // bytes from index
    case 5:  // physical sector
      return length / 8;
    default:
      return 0;
  }
}

int get_unit_speed(int fd) {
  uint8_t b[4096] = {};
  Exchange x;
  int st = query(fd, cdb10(0x5A, 0x00, 0x04, 4096), b, sizeof b, x, {"MODE SENSE 10", 38}, __func__,
                 [](const uint8_t* r) {
                   KIV_LOG_DEBUG(kTag, "Speed Response: %02x %02x", r[36], r[37]);
                 });
  if (st != 0) return st;
  // Bytes 36-37 are the page's rotation rate only behind one 8-byte block descriptor, in a rigid
  // disk drive geometry page (04h) that reaches its bytes 20-21 within the mode data.
  const bool oneDescriptor = be16(b + 6) == 8;
  const bool geometryPage = (b[16] & 0x3F) == 0x04 && b[17] >= 20;
  const bool withinData = be16(b) + 2u >= 38;
  if (oneDescriptor && geometryPage && withinData) return static_cast<int>(be16(b + 36));
  return -1;
}

int is_unit_smart(int fd) {
  uint8_t b[4096] = {};
  Exchange x;
  int st = query(fd, cdb6(0x1A, 0x08, 0x1C, 0x00, 0xFF), b, 252, x, {"MODE SENSE", 4}, __func__,
                 [](const uint8_t* r) {
                   KIV_LOG_DEBUG(kTag, "Smart Response: %02x %02x %02x %02x", r[0], r[1], r[2],
                                 r[3]);
                 });
  if (st == KIV_SCSI_IOCTL_FAILED) return -1;
  if (st != 0) return st;
  // The informational exceptions control page follows the header and any block descriptors (byte 3
  // gives their length); its byte 2 carries DEXCPT (bit 3), set when exception reporting is off.
  const size_t page = 4u + b[3];
  if (!holds("MODE SENSE", x.length, page + 3)) return KIV_SCSI_SHORT_REPLY;
  const bool controlPage = (b[page] & 0x3F) == 0x1C && b[page + 1] >= 1;
  const bool withinData = b[0] + 1u >= page + 3;
  if (controlPage && withinData) return (b[page + 2] & 0x08) == 0 ? 1 : 0;
  return 0;
}

int is_unit_ssd(int fd) {
  uint8_t b[256] = {};
  Exchange x;
  int st = query(fd, cdb6(0x12, 0x01, 0xB1, 0x00, 0xFC), b, 252, x,
                 {"VPD page(B1h)", 6, "IOCTL to fetch VPD page(B1h)",
                  "Inquiry command for VPD page(B1h)"},
                 __func__, [](const uint8_t* r) {
                   KIV_LOG_DEBUG(kTag, "SSD Response: %02x %02x %02x %02x %02x %02x", r[0], r[1],
                                 r[2], r[3], r[4], r[5]);
                 });
  if (st == KIV_SCSI_IOCTL_FAILED) return -1;
  if (st != 0) return st;
  // The rate is read only from a block device characteristics page that holds it.
  const bool ratePresent = b[1] == 0xB1 && be16(b + 2) >= 2;
  return x.io.status == 0 && ratePresent && b[4] == 0 && b[5] == 1 ? 1 : 0;
}

int get_scsi_disk_medium_rotation_rate(int fd) {
  uint8_t b[256] = {};
  Exchange x;
  int st = query(fd, cdb6(0x12, 0x01, 0xB1, 0x00, 0xFC), b, 252, x,
                 {"VPD page 0xB1", 6, "IOCTL to fetch VPD page 0xB1",
                  "VPD page 0xB1 inquiry command"},
                 __func__, [](const uint8_t* r) {
                   KIV_LOG_DEBUG(kTag, "DMRR Response: %02x %02x %02x %02x %02x %02x", r[0], r[1],
                                 r[2], r[3], r[4], r[5]);
                 });
  if (st != 0) return st;
  if (b[1] == 0xB1 && be16(b + 2) > 1) return static_cast<int>(be16(b + 4));
  return -1;
}

int get_scsi_transport_protocol(int fd) {
  uint8_t b[256] = {};
  Exchange x;
  int st = query(fd, cdb6(0x1A, 0x08, 0x19, 0x00, 0xFF), b, 255, x,
                 {"protocol-specific port page", 7, nullptr,
                  "MODE SENSE command for protocol-specific port page"},
                 __func__, [](const uint8_t* r) {
                   KIV_LOG_DEBUG(kTag, "PSPP Response: %02x %02x %02x %02x %02x %02x %02x", r[0],
                                 r[1], r[2], r[3], r[4], r[5], r[6]);
                 });
  if (st != 0) return st;
  // The page follows any block descriptors a drive sends despite DBD; the PS bit is ignored, a
  // subpage-format page (SPF) is not this one.
  const size_t page = 4u + b[3];
  const uint64_t end = std::min<uint64_t>(x.length, b[0] + 1u);
  if (page + 3 <= end && (b[page] & 0x7F) == 0x19 && b[page + 1] != 0) return b[page + 2] & 0x0F;
  return -1;
}

// ---------------------------------------------------------------- SATA drives

int get_sata_log(int fd, int page, char** buffer, unsigned long* length) {
  if (buffer == nullptr || length == nullptr) return KIV_SCSI_SHORT_REPLY;
  *buffer = nullptr;
  *length = 0;
  char name[100];
  std::snprintf(name, sizeof name, "%s(%d)", __func__, page);
  uint8_t b[kAtaBlock] = {};
  Exchange x;
  // READ LOG EXT of the Device Statistics log (04h); the page number is LBA bits 15:8 (and 39:32).
  Cdb c = kivscsi::ataPassThrough(kAtaReadLogExt, 0, 0x04, static_cast<uint8_t>(page), 0, true,
                                  static_cast<uint8_t>(page >> 8));
  char log[40];
  std::snprintf(log, sizeof log, "ATA DEV STAT LOG(%d)", page);
  int st = query(fd, c, b, kAtaBlock, x, {log, 0}, name);
  const uint64_t n = x.length;
  *length = static_cast<unsigned long>(n);
  if (st != 0) return st;
  if (n == 0) {
    KIV_LOG_DEBUG(kTag, "IOCTL for ATA DEV STAT LOG(%d) returned no data.", page);
    return KIV_SCSI_SHORT_REPLY;
  }
  // A page of revision 0 is what a drive without it answers; it is still handed over.
  if (n >= 2 && b[0] == 0 && b[1] == 0)
    KIV_LOG_WARNING(kTag, "The requested page %02x is not supported by Device Statistics Log(04h)",
                    page);
  char* copy = static_cast<char*>(std::malloc(n));
  if (copy == nullptr) return KIV_SCSI_NO_MEMORY;
  std::memcpy(copy, b, n);
  *buffer = copy;
  return KIV_SCSI_OK;
}

int get_sata_statlog(int fd, char** buffer, unsigned long* length) {
  return get_sata_log(fd, 0x01, buffer, length);
}

int get_sata_ssdlog(int fd, char*& buffer, unsigned long& length) {
  return get_sata_log(fd, 0x07, &buffer, &length);
}

int get_sata_temp(int fd, char** buffer, unsigned long* length) {
  return get_sata_log(fd, 0x05, buffer, length);
}

bool sata_parse_current(const char* page, unsigned long length, int* temperature) {
  return temperatureStatistic(page, length, 8, temperature);
}

bool sata_parse_mcot(const char* page, unsigned long length, int* temperature) {
  return temperatureStatistic(page, length, 88, temperature);
}

int get_sata_ssd_wear(int fd) {
  char* page = nullptr;
  unsigned long n = 0;
  int st = get_sata_ssdlog(fd, page, n);
  kivCPtr<char> owned(page);
  if (st != 0) return st;
  if (n <= 8) return 0;
  return static_cast<uint8_t>(page[8]);
}

int get_sata_pwron(int fd, int* hours) {
  int unused = -1;
  if (hours == nullptr) hours = &unused;
  *hours = -1;
  char* page = nullptr;
  unsigned long n = 0;
  int st = get_sata_statlog(fd, &page, &n);
  kivCPtr<char> owned(page);
  if (st != 0) return st;
  if (n <= 19) return KIV_SCSI_OK;
  *hours = static_cast<int>(le32(reinterpret_cast<const uint8_t*>(page) + 16));
  return KIV_SCSI_OK;
}

int get_sata_health(int fd) {
  uint8_t b[4096] = {};
  Exchange x;
  // READ LOG EXT of the extended comprehensive SMART error log (03h), page 0.
  Cdb c = kivscsi::ataPassThrough(kAtaReadLogExt, 0, 0x03, 0, 0);
  int st = query(fd, c, b, kAtaBlock, x,
                 {"SMART error log (address 03h)", 4, "IOCTL to read SMART error log",
                  "Read SMART error log (address 03h) command"},
                 __func__,
                 [](const uint8_t* r) {
                   KIV_LOG_DEBUG(kTag, "SATA Health Response(log address 03h): %02x %02x %02x %02x",
                                 r[0], r[1], r[2], r[3]);
                 },
                 20000);
  if (st != 0) return st;
  if (b[0] == 1) return static_cast<int>(le16(b + 2));
  return -1;
}

char* get_sata_DiskRev(int fd) {
  uint8_t b[kAtaBlock] = {};
  Exchange x;
  if (query(fd, kivscsi::ataPassThrough(kAtaIdentify, 0, 0, 0, 0), b, kAtaBlock, x,
            {"ATA IDENTIFY DEVICE", 53}, __func__) != 0)
    return nullptr;
  char* rev = static_cast<char*>(std::calloc(9, 1));
  if (rev == nullptr) return nullptr;
  // Words 23-26, the two characters of each word swapped.
  for (int i = 0; i < 8; i += 2) {
    rev[i] = static_cast<char>(b[46 + i + 1]);
    rev[i + 1] = static_cast<char>(b[46 + i]);
  }
  return rev;
}

char* get_sata_sct_stat(int fd) {
  uint8_t b[kAtaBlock] = {};
  Exchange x;
  // SMART READ LOG (feature D5h) of log 0Eh; LBA mid/high carry the SMART signature 4Fh/C2h.
  if (query(fd, kivscsi::ataPassThrough(kAtaSmart, 0xD5, 0x0E, 0x4F, 0xC2), b, kAtaBlock, x,
            {"READ SMART LOG", kAtaBlock}, __func__) != 0)
    return nullptr;
  return copyOf(b, kAtaBlock, kAtaBlock);
}

int get_ata_identify_device_info(int fd, void* buffer, unsigned long* length) {
  if (buffer == nullptr || length == nullptr) return KIV_SCSI_SHORT_REPLY;
  const uint32_t size = *length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(*length);
  std::memset(buffer, 0, *length);
  Exchange x;
  int st = query(fd, kivscsi::ataPassThrough(kAtaIdentify, 0, 0, 0, 0), buffer, size, x,
                 {"ATA IDENTIFY DEVICE", 0}, __func__);
  // A failed call leaves the caller's length as it was.
  if (st != KIV_SCSI_IOCTL_FAILED) *length = static_cast<unsigned long>(x.length);
  return st;
}

}  // extern "C"
