/* Messages between the IPMI device stand-in (libipmidev.so, loaded into the product with LD_PRELOAD)
 * and the simulated controller (zvksim), carried over the Unix stream socket that stands in for the
 * device node. Each message is one header followed by data_len bytes of data; for a response the first
 * data byte is the IPMI completion code, as the driver delivers it. All fields are little-endian. */
#ifndef KIV_IPMISIM_WIRE_H
#define KIV_IPMISIM_WIRE_H

#include <stddef.h>
#include <stdint.h>

#define IPMISIM_MAGIC 0x494d5049u /* "IPMI" read as little-endian bytes */
#define IPMISIM_KIND_REQUEST 1
#define IPMISIM_KIND_RESPONSE 2
/* Largest message body the Linux driver carries (IPMI_MAX_MSG_LENGTH). */
#define IPMISIM_MAX_DATA 272

#pragma pack(push, 1)
struct ipmisim_hdr {
  uint32_t magic;
  uint8_t kind;
  uint8_t netfn; /* request net function; a response carries the response net function (netfn | 1) */
  uint8_t cmd;
  uint8_t lun;
  int64_t msgid; /* echoed from request to response, as the driver does */
  uint16_t data_len;
  uint16_t reserved;
};
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(ipmisim_hdr) == 20, "ipmisim_hdr layout");
static_assert(offsetof(ipmisim_hdr, msgid) == 8, "ipmisim_hdr layout");
static_assert(offsetof(ipmisim_hdr, data_len) == 16, "ipmisim_hdr layout");
#else
_Static_assert(sizeof(struct ipmisim_hdr) == 20, "ipmisim_hdr layout");
_Static_assert(offsetof(struct ipmisim_hdr, msgid) == 8, "ipmisim_hdr layout");
_Static_assert(offsetof(struct ipmisim_hdr, data_len) == 16, "ipmisim_hdr layout");
#endif

#endif
