#include "kivSmbios.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "kivFd.h"
#include "kivPath.h"

pthread_mutex_t smbiosMutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Offsets inside the SMBIOS 2.x (32-bit, "_SM_") entry point.
constexpr size_t kEpLengthOffset = 0x05;
constexpr size_t kEpTableLengthOffset = 0x16;
// Bytes of the entry point this reader needs: everything up to and including the table length.
constexpr size_t kEpNeeded = kEpTableLengthOffset + 2;
// Every structure starts with type, length and handle.
constexpr size_t kHeaderSize = 4;

const char kUndefined[] = "Undefined";

// Module state: one loaded table per process.
int gInitialised = 0;
uint8_t* gBuffer = nullptr;
uint8_t* gTableStart = nullptr;
int gTableLength = 0;

void clearState() {
  free(gBuffer);
  gBuffer = nullptr;
  gTableStart = nullptr;
  gTableLength = 0;
  gInitialised = 0;
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Validates the bytes read and records where the table lies. The device gives no guarantee that the
// declared table fits in what one read returned: a table declared longer than what was read is kept
// up to the last byte read (the walk then keeps every structure that lies wholly inside it), and only
// an entry point that cannot be read, or a table that starts past the data, is refused.
int adoptBuffer(uint8_t* buffer, size_t bytesRead) {
  size_t anchor = 0;
  bool found = false;
  for (size_t off = 0; off + 4 <= bytesRead; off += 4) {
    if (memcmp(buffer + off, "_SM_", 4) == 0) {
      anchor = off;
      found = true;
      break;
    }
  }
  if (!found || bytesRead - anchor < kEpNeeded) {
    free(buffer);
    errno = EBADMSG;
    return -1;
  }
  const size_t tableOffset = anchor + buffer[anchor + kEpLengthOffset];
  size_t tableLength = le16(buffer + anchor + kEpTableLengthOffset);
  if (tableOffset >= bytesRead) {
    free(buffer);
    errno = EBADMSG;
    return -1;
  }
  if (tableLength > bytesRead - tableOffset) {
    // Said once per load: the walk itself stops quietly at the first structure that is cut.
    openlog("kiv", 0, LOG_USER);
    syslog(LOG_WARNING,
           "SMBIOS table length %zu runs past the %zu bytes read; structures beyond them are "
           "ignored",
           tableLength, bytesRead - tableOffset);
    closelog();
    tableLength = bytesRead - tableOffset;
  }
  gBuffer = buffer;
  gTableStart = buffer + tableOffset;
  gTableLength = static_cast<int>(tableLength);
  pthread_mutex_init(&smbiosMutex, nullptr);
  gInitialised = 1;
  return 0;
}

// End of the structure at `s` (one past its closing NUL pair), or NULL when the structure does not lie
// wholly inside [s, end): header or formatted area cut off, or no closing NUL pair before the end.
uint8_t* structureEnd(uint8_t* s, const uint8_t* end) {
  if (end - s < static_cast<ptrdiff_t>(kHeaderSize)) return nullptr;
  const uint8_t length = s[1];
  if (length < kHeaderSize || length > end - s) return nullptr;
  for (uint8_t* q = s + length; end - q >= 2; ++q) {
    if (q[0] == 0 && q[1] == 0) return q + 2;
  }
  return nullptr;
}

// Calls visit(structure) for every whole structure of `type` in table order; stops at the first
// structure that does not fit in the table.
template <typename Visit>
void walk(int type, Visit visit) {
  const uint8_t* end = gTableStart + gTableLength;
  for (uint8_t* s = gTableStart; s < end;) {
    uint8_t* next = structureEnd(s, end);
    if (next == nullptr) break;
    if (s[0] == type) visit(s);
    s = next;
  }
}

void copyText(char* field, size_t width, const char* text) {
  size_t n = strlen(text);
  if (n >= width) n = width - 1;
  memcpy(field, text, n);
  field[n] = '\0';
}

template <size_t N>
void copyString(char (&field)[N], uint8_t* s, uint8_t number) {
  copyText(field, N, _toString(s, s[1], number));
}

void formatUuid(char* out, size_t width, const uint8_t* b) {
  const unsigned t = le16(b + 6);
  unsigned g1, g2, g3;
  if (t != 0 && (t & 0x11D0u) != 0x11D0u && (t & 0xD011u) == 0xD011u) {
    // Stored big-endian although the table predates the 2.6 rule: the version field gives it away.
    g1 = (unsigned(b[0]) << 24) | (unsigned(b[1]) << 16) | (unsigned(b[2]) << 8) | b[3];
    g2 = (unsigned(b[4]) << 8) | b[5];
    g3 = (unsigned(b[6]) << 8) | b[7];
  } else {
    g1 = (unsigned(b[3]) << 24) | (unsigned(b[2]) << 16) | (unsigned(b[1]) << 8) | b[0];
    g2 = (unsigned(b[5]) << 8) | b[4];
    g3 = (unsigned(b[7]) << 8) | b[6];
  }
  snprintf(out, width, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g1, g2, g3, b[8], b[9],
           b[10], b[11], b[12], b[13], b[14], b[15]);
}

size_t recordSize(int type) {
  switch (type) {
    case KIV_SMBIOS_TYPE_SYSTEM_INFO: return sizeof(DmiSystemInfo);
    case KIV_SMBIOS_TYPE_SYSTEM_SLOT: return sizeof(DmiSystemSlot);
    case KIV_SMBIOS_TYPE_ONBOARD_DEVICE_EX: return sizeof(DmiOnboardDevicesEx);
    default: return 0;
  }
}

int decode(int type, void* records, uint8_t* s, int index) {
  switch (type) {
    case KIV_SMBIOS_TYPE_SYSTEM_INFO:
      return DmiSystemInfo_decode(static_cast<DmiSystemInfo*>(records), s, index);
    case KIV_SMBIOS_TYPE_SYSTEM_SLOT:
      return DmiSystemSlot_Decode(static_cast<DmiSystemSlot*>(records), s, index);
    default:
      return DmiOnboardDevicesEx_decode(static_cast<DmiOnboardDevicesEx*>(records), s, index);
  }
}

}  // namespace

extern "C" {

int SmBiosInit(void) {
  if (gInitialised) return 0;
  const std::string device = kivpath::rooted(kivpath::kSmbiosDevice);
  kivFd fd(open(device.c_str(), O_RDONLY | O_SYNC | O_CLOEXEC));
  if (!fd.valid()) return -1;
  uint8_t* buffer = static_cast<uint8_t*>(malloc(KIV_SMBIOS_BUFFER_SIZE));
  if (buffer == nullptr) {
    const int saved = errno;
    fd.reset();
    errno = saved;
    return -1;
  }
  // One read, as the device hands the whole table out at once; a short read is not repeated.
  const ssize_t n = read(fd.get(), buffer, KIV_SMBIOS_BUFFER_SIZE);
  const int readErrno = errno;
  fd.reset();
  if (n <= 0) {
    free(buffer);
    clearState();
    errno = (n == 0) ? ENODATA : readErrno;
    return -1;
  }
  return adoptBuffer(buffer, static_cast<size_t>(n));
}

int SmBiosInitFromData(const void* data, size_t length) {
  if (gInitialised) return 0;
  if (data == nullptr || length == 0) {
    errno = ENODATA;
    return -1;
  }
  uint8_t* buffer = static_cast<uint8_t*>(malloc(KIV_SMBIOS_BUFFER_SIZE));
  if (buffer == nullptr) return -1;
  if (length > KIV_SMBIOS_BUFFER_SIZE) length = KIV_SMBIOS_BUFFER_SIZE;
  memcpy(buffer, data, length);
  return adoptBuffer(buffer, length);
}

void SmBiosDeinit(void) {
  if (!gInitialised) return;
  clearState();
  pthread_mutex_destroy(&smbiosMutex);
}

int getSmbiosRecordsByType(int type, void** records, int* count) {
  if (records != nullptr) *records = nullptr;
  if (count != nullptr) *count = 0;
  if (records == nullptr || !gInitialised) return -1;
  if (recordSize(type) == 0) return -1;

  pthread_mutex_lock(&smbiosMutex);
  if (gTableStart == nullptr || gTableLength <= 0) {
    pthread_mutex_unlock(&smbiosMutex);
    return -1;
  }
  int n = 0;
  walk(type, [&](uint8_t*) { ++n; });
  void* array = nullptr;
  if (n == 0 || allocMemForRecords(type, &array, n) != 0) {
    pthread_mutex_unlock(&smbiosMutex);
    return -1;
  }
  if (count != nullptr) *count = n;
  int k = 0;
  walk(type, [&](uint8_t* s) { decode(type, array, s, k++); });
  *records = array;
  pthread_mutex_unlock(&smbiosMutex);
  return 0;
}

const char* _toString(uint8_t* structure, int formattedLength, uint8_t number) {
  if (number == 0 || structure == nullptr) return kUndefined;
  char* p = reinterpret_cast<char*>(structure + formattedLength);
  for (unsigned i = 1; i < number; ++i) {
    if (*p == '\0') return kUndefined;  // end of the string set
    p += strlen(p) + 1;
  }
  if (*p == '\0') return kUndefined;
  // Firmware strings are meant to be printable ASCII; anything else would end up in JSON and logs.
  for (unsigned char* c = reinterpret_cast<unsigned char*>(p); *c != '\0'; ++c) {
    if (*c < 0x20 || *c > 0x7E) *c = '.';
  }
  return p;
}

int DmiSystemInfo_decode(DmiSystemInfo* records, uint8_t* s, int index) {
  if (records == nullptr || s == nullptr) return -1;
  DmiSystemInfo& r = records[index];
  r.recordType = s[0];
  r.recordLength = s[1];
  r.handle = le16(s + 2);
  const unsigned length = s[1];
  if (length >= 8) {
    copyString(r.manufacturer, s, s[0x04]);
    copyString(r.productName, s, s[0x05]);
    copyString(r.version, s, s[0x06]);
    copyString(r.serialNumber, s, s[0x07]);
  }
  if (length >= 25) {
    formatUuid(r.uuid, sizeof r.uuid, s + 0x08);
    r.wakeUpType = s[0x18];
    // SMBIOS 2.1 to 2.3 tables end at the wake-up type: no SKU there.
    if (length >= 27)
      copyString(r.skuNumber, s, s[0x19]);
    else
      copyText(r.skuNumber, sizeof r.skuNumber, ".");
  }
  if (length >= 27) copyString(r.family, s, s[0x1A]);
  return 0;
}

// Each field is taken only when the formatted area holds all of its bytes; bytes behind the formatted
// area are strings, not slot data (SMBIOS 2.6 added the bus address, making the record 17 bytes).
int DmiSystemSlot_Decode(DmiSystemSlot* records, uint8_t* s, int index) {
  if (records == nullptr || s == nullptr) return -1;
  DmiSystemSlot& r = records[index];
  r.recordType = s[0];
  r.recordLength = s[1];
  r.handle = le16(s + 2);
  const unsigned length = s[1];
  if (length > 0x04) copyString(r.designation, s, s[0x04]);
  if (length > 0x05) r.type = s[0x05];
  if (length > 0x06) r.busDataWidth = s[0x06];
  if (length > 0x07) r.currentUsage = s[0x07];
  if (length > 0x08) r.length = s[0x08];
  if (length > 0x0A) r.id = le16(s + 0x09);
  if (length > 0x0B) r.characteristics1 = s[0x0B];
  if (length > 0x0C) r.characteristics2 = s[0x0C];
  if (length > 0x0E) r.segmentGroupNum = le16(s + 0x0D);
  if (length > 0x0F) r.busNum = s[0x0F];
  if (length > 0x10) r.devFuncNum = s[0x10];
  return 0;
}

int DmiOnboardDevicesEx_decode(DmiOnboardDevicesEx* records, uint8_t* s, int index) {
  if (records == nullptr || s == nullptr) return -1;
  DmiOnboardDevicesEx& r = records[index];
  r.recordType = s[0];
  r.recordLength = s[1];
  r.handle = le16(s + 2);
  const unsigned length = s[1];
  if (length > 0x04) copyString(r.referenceDesignation, s, s[0x04]);
  if (length > 0x05) r.deviceType = s[0x05] & 0x7F;  // bit 7 is the enabled/disabled status
  if (length > 0x06) r.deviceTypeInstance = s[0x06];
  if (length > 0x08) r.segmentGroupNum = le16(s + 0x07);
  if (length > 0x09) r.busNum = s[0x09];
  if (length > 0x0A) r.devFuncNum = s[0x0A];
  return 0;
}

int allocMemForRecords(int type, void** records, int count) {
  if (records == nullptr) return -1;
  *records = nullptr;
  const size_t size = recordSize(type);
  if (count <= 0 || size == 0) return -1;
  void* block = calloc(static_cast<size_t>(count), size);
  if (block == nullptr) {
    const char* message = nullptr;
    switch (type) {
      case KIV_SMBIOS_TYPE_SYSTEM_INFO:
        message = "Malloc failed for SystemInfo table with SystemInfo : 0x%x ";
        break;
      case KIV_SMBIOS_TYPE_SYSTEM_SLOT:
        message = "Malloc failed for SystemSlots table with pSlotTbl : 0x%x ";
        break;
      default:
        message = "Malloc failed for Onboard Devices Extended Info table with pDevice : 0x%x";
        break;
    }
    openlog("kiv", 0, LOG_USER);
    syslog(LOG_WARNING, message, 0);
    closelog();
    return -1;
  }
  *records = block;
  return 0;
}

void DmiSystemSlot_Print(const DmiSystemSlot* slots, int count) {
  if (slots == nullptr) return;
  for (int i = 0; i < count; ++i) {
    const DmiSystemSlot& r = slots[i];
    printf("System Slot record #%d  (Type %d)\n", i + 1, 9);
    printf("   %-20s: 0x%04X\n", "Handle", r.handle);
    printf("   %-20s: %u\n", "Length", r.recordLength);
    printf("   %-20s: %s\n", "designation", r.designation);
    printf("   %-20s: %u\n", "type", r.type);
    printf("   %-20s: %u\n", "busDataWidth", r.busDataWidth);
    printf("   %-20s: %u\n", "currentUsage", r.currentUsage);
    printf("   %-20s: %u\n", "length", r.length);
    printf("   %-20s: %u\n", "id", r.id);
    printf("   %-20s: 0x%x\n", "characteristics1", r.characteristics1);
    printf("   %-20s: 0x%x\n", "characteristics2", r.characteristics2);
    printf("   %-20s: 0x%x\n", "segmentGroupNum", r.segmentGroupNum);
    printf("   %-20s: 0x%x\n", "busNum", r.busNum);
    printf("   %-20s: 0x%x\n", "devFuncNum", r.devFuncNum);
    printf("\n");
  }
}

}  // extern "C"
