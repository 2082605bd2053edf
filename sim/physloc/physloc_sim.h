/* Stand-in for the maker's physical-location libraries libpl0909.so (JQ) and libpl0808.so (WUTA).
 * Written from what Kivoran expects of them; never installed with the product.
 *
 * Contract as Kivoran calls it:
 *   void          physloc_init_data(physloc_data_t* record, int version);  version is always 2
 *   physloc_rtn_t physloc_encode(physloc_data_t* record, uint64_t* code); 0 on success
 *
 * Record (PL_RECORD_SIZE bytes, larger than the 14 bytes the caller knows, as a real maker's record
 * may be):
 *   0..3   location kind (uint32), filled by the caller
 *   4..13  GeoID and slot bytes: the caller fills 4, 5, 8, 11 and 13 as its family needs;
 *          physloc_init_data sets all ten to 0xEE ("not filled") first
 *   16..19 init magic "PLDT", 20..23 the version argument given to physloc_init_data
 *   24..   0xA5 filler, then the tail magic "PLTAIL" in the last 8 bytes
 * physloc_init_data writes the whole record, so a caller that allocated less than the library's
 * record has its stack overrun, and physloc_encode fails when the tail is gone.
 *
 * Code written by physloc_encode (so a test can read back what the caller filled):
 *   bits 63..56 kind (low 8 bits)   bits 55..48 byte 4   bits 47..40 byte 5   bits 39..32 byte 8
 *   bits 31..24 byte 11             bits 23..16 byte 13  bits 15..8 family (0x09 JQ, 0x08 WUTA)
 *   bits 7..0   the version argument of physloc_init_data
 *
 * Status values of physloc_encode:
 *   0 success; 2 null argument; 5 kind not one of the family's kinds; 6 record not prepared by
 *   physloc_init_data; 7 tail of the record damaged; 8 rack (byte 4) is 255, which this stand-in
 *   refuses so that fixtures can make the encoder fail; 9 a byte the family does not use (6, 7, 9,
 *   10, 12, and 8 on WUTA) was written by the caller.
 */
#ifndef KIV_SIM_PHYSLOC_H
#define KIV_SIM_PHYSLOC_H

#include <stdint.h>

#ifndef PL_RECORD_SIZE
#define PL_RECORD_SIZE 256
#endif

typedef uint32_t physloc_type_t;
typedef int32_t physloc_rtn_t;

typedef struct physloc_data {
  unsigned char bytes[PL_RECORD_SIZE];
} physloc_data_t;

#define PL_NOT_FILLED 0xEE
#define PL_MAGIC_OFFSET 16
#define PL_VERSION_OFFSET 20
#define PL_FILL_OFFSET 24
#define PL_TAIL_SIZE 8

#ifdef __cplusplus
extern "C" {
#endif
void physloc_init_data(physloc_data_t* record, int version);
physloc_rtn_t physloc_encode(physloc_data_t* record, uint64_t* code);
#ifdef __cplusplus
}
#endif

#endif
