/* Stand-in physical-location library; see physloc_sim.h for the record and the code it writes. */
#include "physloc_sim.h"

#include <string.h>

#ifndef PL_FAMILY
#error "PL_FAMILY must be 0x09 (JQ) or 0x08 (WUTA)"
#endif

static const char kMagic[4] = {'P', 'L', 'D', 'T'};
static const char kTail[PL_TAIL_SIZE] = {'P', 'L', 'T', 'A', 'I', 'L', 0, 0};

#ifndef PL_NO_ENCODE
#if PL_FAMILY == 0x09
/* Selected at build time by PL_FAMILY, so one build accepts one family's kinds. A kind valid for
   the other family, such as 59 in the 0x08 build, makes physloc_encode return 5. */
static const physloc_type_t kKinds[] = {3, 59, 56, 69, 64};
static const int kUnusedBytes[] = {6, 7, 9, 10, 12};
#else
static const physloc_type_t kKinds[] = {3, 48, 45, 61, 53};
static const int kUnusedBytes[] = {6, 7, 8, 9, 10, 12};
#endif
#endif

#ifndef PL_NO_INIT
void physloc_init_data(physloc_data_t* record, int version) {
  if (record == NULL) return;
  memset(record->bytes, 0, sizeof record->bytes);
  /* Must follow the clearing of the whole record: bytes 4 to 13 become 0xEE while 14 and 15 stay
     zero. */
  memset(record->bytes + 4, PL_NOT_FILLED, 10);
  memcpy(record->bytes + PL_MAGIC_OFFSET, kMagic, sizeof kMagic);
  memcpy(record->bytes + PL_VERSION_OFFSET, &version, sizeof version);
  memset(record->bytes + PL_FILL_OFFSET, 0xA5, PL_RECORD_SIZE - PL_FILL_OFFSET - PL_TAIL_SIZE);
  memcpy(record->bytes + PL_RECORD_SIZE - PL_TAIL_SIZE, kTail, PL_TAIL_SIZE);
}
#endif

#ifndef PL_NO_ENCODE
/* Checks run in a fixed order and the first failure decides the status, so a record without the
   init magic gives 6 even if its tail is missing too. *code is written only on success. A used
   byte left unfilled is not an error and shows up as EE: in the 0x09 build, kind 3 with byte 4 set
   to 1 and version 2 gives 0x0301EEEEEEEE0902. */
physloc_rtn_t physloc_encode(physloc_data_t* record, uint64_t* code) {
  if (record == NULL || code == NULL) return 2;
  const unsigned char* b = record->bytes;
  if (memcmp(b + PL_MAGIC_OFFSET, kMagic, sizeof kMagic) != 0) return 6;
  if (memcmp(b + PL_RECORD_SIZE - PL_TAIL_SIZE, kTail, PL_TAIL_SIZE) != 0) return 7;
  physloc_type_t kind;
  memcpy(&kind, b, sizeof kind);
  int known = 0;
  for (unsigned i = 0; i < sizeof kKinds / sizeof kKinds[0]; ++i) known |= kKinds[i] == kind;
  if (!known) return 5;
  for (unsigned i = 0; i < sizeof kUnusedBytes / sizeof kUnusedBytes[0]; ++i)
    if (b[kUnusedBytes[i]] != PL_NOT_FILLED) return 9;
  if (b[4] == 255) return 8;
  int32_t version;
  memcpy(&version, b + PL_VERSION_OFFSET, sizeof version);
  *code = ((uint64_t)(kind & 0xFF) << 56) | ((uint64_t)b[4] << 48) | ((uint64_t)b[5] << 40) |
          ((uint64_t)b[8] << 32) | ((uint64_t)b[11] << 24) | ((uint64_t)b[13] << 16) |
          ((uint64_t)PL_FAMILY << 8) | (uint64_t)(version & 0xFF);
  return 0;
}
#endif
