#pragma once
// SMBIOS reader: loads the host's SMBIOS structure table once from the ESXi SMBIOS device and decodes
// System Information (type 1), System Slots (type 9) and Onboard Devices Extended Information
// (type 41) structures into arrays of fixed-size records.
//
// Plain C interface with integer status codes (0 success, -1 failure). Record arrays returned by
// getSmbiosRecordsByType are allocated here and released by the caller with free(). This module never
// uses the logger: it runs before the logger exists and writes its few messages straight to syslog.
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  KIV_SMBIOS_TYPE_SYSTEM_INFO = 1,
  KIV_SMBIOS_TYPE_SYSTEM_SLOT = 9,
  KIV_SMBIOS_TYPE_ONBOARD_DEVICE_EX = 41,
};

// Size of the one read from the device and of the buffer that holds the table.
#define KIV_SMBIOS_BUFFER_SIZE 65536

// Type 1. Text fields are NUL-terminated copies; strings longer than a field are cut.
typedef struct DmiSystemInfo {
  uint8_t recordType;
  uint8_t recordLength;
  uint16_t handle;
  char manufacturer[64];
  char productName[128];
  char version[128];
  char serialNumber[128];
  char uuid[255];
  uint8_t wakeUpType;
  char skuNumber[128];
  char family[64];
} DmiSystemInfo;

// Type 9. segmentGroupNum, busNum and devFuncNum stay 0 for structures too short to carry them.
typedef struct DmiSystemSlot {
  uint8_t recordType;
  uint8_t recordLength;
  uint16_t handle;
  char designation[128];
  uint8_t type;
  uint8_t busDataWidth;
  uint8_t currentUsage;
  uint8_t length;
  uint16_t id;
  uint8_t characteristics1;
  uint8_t characteristics2;
  uint16_t segmentGroupNum;
  uint8_t busNum;
  uint8_t devFuncNum;  // device number in bits 7-3, function in bits 2-0
} DmiSystemSlot;

// Type 41.
typedef struct DmiOnboardDevicesEx {
  uint8_t recordType;
  uint8_t recordLength;
  uint16_t handle;
  char referenceDesignation[128];
  uint8_t deviceType;  // device status bit (bit 7) cleared
  uint8_t deviceTypeInstance;
  uint16_t segmentGroupNum;
  uint8_t busNum;
  uint8_t devFuncNum;  // device number in bits 7-3, function in bits 2-0
} DmiOnboardDevicesEx;

// Held by getSmbiosRecordsByType while it walks and decodes (string lookups rewrite table bytes).
// Initialised by a successful SmBiosInit, destroyed by SmBiosDeinit.
extern pthread_mutex_t smbiosMutex;

// Loads the table from the SMBIOS device (path through the scratch-root helper). 0 on success, also
// when already loaded; -1 on failure with errno describing it (EBADMSG when the bytes read hold no
// whole SMBIOS 2.x entry point, or the table would start past them). A table declared longer than the
// bytes read is kept up to their end, with one syslog warning.
int SmBiosInit(void);

// Same as SmBiosInit, but from bytes already in memory (at most KIV_SMBIOS_BUFFER_SIZE are used, as
// one device read would). The data is copied.
int SmBiosInitFromData(const void* data, size_t length);

// Frees the table and destroys smbiosMutex; does nothing when not loaded.
void SmBiosDeinit(void);

// Decodes every structure of `type` (1, 9 or 41) in table order into a new zero-filled array of the
// type's record. *records is set to NULL and *count (when count is not NULL) to 0 first. 0 on
// success; -1 when not loaded, when there is no such structure, for another type, or when the
// allocation fails.
int getSmbiosRecordsByType(int type, void** records, int* count);

// String `number` (from 1) of the string set that starts `formattedLength` bytes after `structure`.
// Number 0, a number past the last string and an empty string give "Undefined". Bytes outside
// printable ASCII are replaced with '.' in place. The result points into the structure's string set.
const char* _toString(uint8_t* structure, int formattedLength, uint8_t number);

// Decode one raw structure into records[index]. 0, or -1 when records or structure is NULL.
int DmiSystemInfo_decode(DmiSystemInfo* records, uint8_t* structure, int index);
int DmiSystemSlot_Decode(DmiSystemSlot* records, uint8_t* structure, int index);
int DmiOnboardDevicesEx_decode(DmiOnboardDevicesEx* records, uint8_t* structure, int index);

// Allocates `count` zero-filled records of the type's record into *records. 0, or -1 when count is 0
// or less, the type is not 1, 9 or 41, or the allocation fails (logged to syslog).
int allocMemForRecords(int type, void** records, int count);

// Prints slot records to standard output (diagnostics).
void DmiSystemSlot_Print(const DmiSystemSlot* slots, int count);

#ifdef __cplusplus
}  // extern "C"
#endif
