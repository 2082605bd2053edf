#pragma once
// CSMI SAS queries: each opens the controller driver's node that the caller names (read-only),
// sends one request buffer with one CSMI ioctl, closes the node and hands the buffer, as the driver
// filled it, to the caller, who reads the reply fields (the driver's return code in the header
// among them) and releases it with free. NULL when the node cannot be opened, the buffer cannot be
// allocated or the ioctl fails; nothing is left allocated then.
//
// Controller numbers: each function keeps its own base host number, the host number of its first
// call, and sends the host number minus that base. A negative host number, or one below the base,
// names no controller of that numbering and is refused (NULL) without opening the node.
#include <stddef.h>
#include <stdint.h>

// The header at the start of every CSMI request buffer.
struct kivCsmiIoctlHeader {
  uint32_t controllerNumber;
  uint32_t length;      // bytes after the header
  uint32_t returnCode;  // written by the driver
  uint32_t timeout;     // seconds
  uint16_t direction;
  uint8_t padding[2];
};
static_assert(sizeof(kivCsmiIoctlHeader) == 20, "CSMI ioctl header is 20 bytes");
static_assert(offsetof(kivCsmiIoctlHeader, length) == 4, "header layout");
static_assert(offsetof(kivCsmiIoctlHeader, returnCode) == 8, "header layout");
static_assert(offsetof(kivCsmiIoctlHeader, timeout) == 12, "header layout");
static_assert(offsetof(kivCsmiIoctlHeader, direction) == 16, "header layout");

// Request codes, buffer sizes and data lengths of the four queries.
constexpr unsigned long KIV_CSMI_GET_CNTLR_CONFIG = 0xCC770002ul;
constexpr unsigned long KIV_CSMI_GET_SCSI_ADDRESS = 0xCC770021ul;
constexpr unsigned long KIV_CSMI_GET_CONNECTOR_INFO = 0xCC770024ul;
constexpr unsigned long KIV_CSMI_GET_LOCATION = 0xCC770025ul;
constexpr size_t KIV_CSMI_BUFFER_SIZE = 16384;
constexpr size_t KIV_CSMI_LOCATION_BUFFER_SIZE = 24508;
constexpr uint32_t KIV_CSMI_CNTLR_CONFIG_LENGTH = 180;
constexpr uint32_t KIV_CSMI_SCSI_ADDRESS_LENGTH = 20;
constexpr uint32_t KIV_CSMI_CONNECTOR_INFO_LENGTH = 1152;
constexpr uint32_t KIV_CSMI_LOCATION_LENGTH = 24488;
constexpr uint8_t KIV_CSMI_LOCATION_IDENTIFIER_LENGTH = 96;

extern "C" {

// Controller configuration: 16384-byte buffer, or NULL.
void* SasGetHbaConfig(int host, const char* node);
// SCSI address of a SAS address given as 16 hexadecimal digits (most significant byte first):
// 16384-byte buffer, or NULL.
void* SasGetScsiAddress(int host, const char* node, const char* sasAddress);
// Connector information: 16384-byte buffer, or NULL.
void* SasGetHbaConnector(int host, const char* node);
// Location of the device at host index, path, target and LUN: 24508-byte buffer, or NULL.
void* SasGetLocation(int host, const char* node, int hostIndex, int pathId, int targetId, int lun);

}  // extern "C"
