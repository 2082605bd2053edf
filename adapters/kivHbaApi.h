#pragma once
// The contract between Kivoran's HBA API loader and the vendors' Fibre Channel libraries (the SNIA
// Common HBA API, version 1): status codes, port states, the two attribute records the Fibre
// Channel manager reads, and the table of 24 entry points that a vendor's HBA_RegisterLibrary
// fills. The loader (kivHbaLoader.h) and the vendor library stand-in of sim/hbaapi share it.
//
// The vendor writes the whole attribute record into the caller's buffer, so both records carry
// every field of the standard's layout, not only the ones read here; their sizes and offsets are
// pinned below. Records the system only passes through stay opaque.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t HBA_UINT8;
typedef uint32_t HBA_UINT32;
typedef uint64_t HBA_UINT64;
typedef HBA_UINT32 HBA_STATUS;
typedef HBA_UINT32 HBA_HANDLE;

#define HBA_STATUS_OK 0
#define HBA_STATUS_ERROR 1
#define HBA_STATUS_ERROR_NOT_SUPPORTED 2
#define HBA_STATUS_ERROR_INVALID_HANDLE 3
#define HBA_STATUS_ERROR_ARG 4
#define HBA_STATUS_ERROR_ILLEGAL_WWN 5
#define HBA_STATUS_ERROR_ILLEGAL_INDEX 6

typedef HBA_UINT32 HBA_PORTSTATE;
#define HBA_PORTSTATE_UNKNOWN 1
#define HBA_PORTSTATE_ONLINE 2
#define HBA_PORTSTATE_OFFLINE 3
#define HBA_PORTSTATE_BYPASSED 4
#define HBA_PORTSTATE_DIAGNOSTICS 5
#define HBA_PORTSTATE_LINKDOWN 6
#define HBA_PORTSTATE_ERROR 7
#define HBA_PORTSTATE_LOOPBACK 8

typedef HBA_UINT32 HBA_PORTTYPE;
typedef HBA_UINT32 HBA_COS;
typedef HBA_UINT32 HBA_PORTSPEED;
typedef HBA_UINT32 HBA_WWNTYPE;

// A world-wide name: eight bytes in wire order.
typedef struct HBA_wwn {
  HBA_UINT8 wwn[8];
} HBA_WWN;

typedef struct HBA_fc4types {
  HBA_UINT8 bits[32];
} HBA_FC4TYPES;

// Text members are NUL-terminated within their arrays when the vendor keeps to the standard;
// readers bound every one by its array all the same.
typedef struct HBA_AdapterAttributes {
  char Manufacturer[64];
  char SerialNumber[64];
  char Model[256];
  char ModelDescription[256];
  HBA_WWN NodeWWN;
  char NodeSymbolicName[256];
  char HardwareVersion[256];
  char DriverVersion[256];
  char OptionROMVersion[256];
  char FirmwareVersion[256];
  HBA_UINT32 VendorSpecificID;
  HBA_UINT32 NumberOfPorts;
  char DriverName[256];
} HBA_ADAPTERATTRIBUTES;

typedef struct HBA_PortAttributes {
  HBA_WWN NodeWWN;
  HBA_WWN PortWWN;
  HBA_UINT32 PortFcId;
  HBA_PORTTYPE PortType;
  HBA_PORTSTATE PortState;
  HBA_COS PortSupportedClassofService;
  HBA_FC4TYPES PortSupportedFc4Types;
  HBA_FC4TYPES PortActiveFc4Types;
  char PortSymbolicName[256];
  char OSDeviceName[256];
  HBA_PORTSPEED PortSupportedSpeed;
  HBA_PORTSPEED PortSpeed;
  HBA_UINT32 PortMaxFrameSize;
  HBA_WWN FabricName;
  HBA_UINT32 NumberofDiscoveredPorts;
} HBA_PORTATTRIBUTES;

// Records that are only handed on between a caller and the vendor.
typedef struct HBA_PortStatistics HBA_PORTSTATISTICS;
typedef struct HBA_FCPTargetMapping HBA_FCPTARGETMAPPING;
typedef struct HBA_FCPBinding HBA_FCPBINDING;
typedef struct HBA_EventInfo HBA_EVENTINFO;
typedef struct HBA_MgmtInfo HBA_MGMTINFO;

// The vendor's entry points, in the order of the standard's version-1 table.
typedef HBA_UINT32 (*HBAGetVersionFunc)(void);
typedef HBA_STATUS (*HBALoadLibraryFunc)(void);
typedef HBA_STATUS (*HBAFreeLibraryFunc)(void);
typedef HBA_UINT32 (*HBAGetNumberOfAdaptersFunc)(void);
typedef HBA_STATUS (*HBAGetAdapterNameFunc)(HBA_UINT32 adapterIndex, char* adapterName);
typedef HBA_HANDLE (*HBAOpenAdapterFunc)(char* adapterName);
typedef void (*HBACloseAdapterFunc)(HBA_HANDLE handle);
typedef HBA_STATUS (*HBAGetAdapterAttributesFunc)(HBA_HANDLE handle,
                                                   HBA_ADAPTERATTRIBUTES* attributes);
typedef HBA_STATUS (*HBAGetAdapterPortAttributesFunc)(HBA_HANDLE handle, HBA_UINT32 portIndex,
                                                       HBA_PORTATTRIBUTES* attributes);
typedef HBA_STATUS (*HBAGetPortStatisticsFunc)(HBA_HANDLE handle, HBA_UINT32 portIndex,
                                                HBA_PORTSTATISTICS* statistics);
typedef HBA_STATUS (*HBAGetDiscoveredPortAttributesFunc)(HBA_HANDLE handle, HBA_UINT32 portIndex,
                                                          HBA_UINT32 discoveredPortIndex,
                                                          HBA_PORTATTRIBUTES* attributes);
typedef HBA_STATUS (*HBAGetPortAttributesByWWNFunc)(HBA_HANDLE handle, HBA_WWN portWWN,
                                                     HBA_PORTATTRIBUTES* attributes);
typedef HBA_STATUS (*HBASendCTPassThruFunc)(HBA_HANDLE handle, void* request,
                                             HBA_UINT32 requestSize, void* response,
                                             HBA_UINT32 responseSize);
typedef void (*HBARefreshInformationFunc)(HBA_HANDLE handle);
typedef void (*HBAResetStatisticsFunc)(HBA_HANDLE handle, HBA_UINT32 portIndex);
typedef HBA_STATUS (*HBAGetFcpTargetMappingFunc)(HBA_HANDLE handle, HBA_FCPTARGETMAPPING* mapping);
typedef HBA_STATUS (*HBAGetFcpPersistentBindingFunc)(HBA_HANDLE handle, HBA_FCPBINDING* binding);
typedef HBA_STATUS (*HBAGetEventBufferFunc)(HBA_HANDLE handle, HBA_EVENTINFO* events,
                                             HBA_UINT32* count);
typedef HBA_STATUS (*HBASetRNIDMgmtInfoFunc)(HBA_HANDLE handle, HBA_MGMTINFO* info);
typedef HBA_STATUS (*HBAGetRNIDMgmtInfoFunc)(HBA_HANDLE handle, HBA_MGMTINFO* info);
typedef HBA_STATUS (*HBASendRNIDFunc)(HBA_HANDLE handle, HBA_WWN wwn, HBA_WWNTYPE wwnType,
                                       void* response, HBA_UINT32* responseSize);
typedef HBA_STATUS (*HBASendScsiInquiryFunc)(HBA_HANDLE handle, HBA_WWN portWWN, HBA_UINT64 fcLUN,
                                              HBA_UINT8 evpd, HBA_UINT32 pageCode, void* response,
                                              HBA_UINT32 responseSize, void* sense,
                                              HBA_UINT32 senseSize);
typedef HBA_STATUS (*HBASendReportLUNsFunc)(HBA_HANDLE handle, HBA_WWN portWWN, void* response,
                                             HBA_UINT32 responseSize, void* sense,
                                             HBA_UINT32 senseSize);
typedef HBA_STATUS (*HBASendReadCapacityFunc)(HBA_HANDLE handle, HBA_WWN portWWN,
                                               HBA_UINT64 fcLUN, void* response,
                                               HBA_UINT32 responseSize, void* sense,
                                               HBA_UINT32 senseSize);

// What HBA_RegisterLibrary fills: a null member is an entry point the vendor does not offer.
typedef struct HBA_EntryPoints {
  HBAGetVersionFunc GetVersionHandler;
  HBALoadLibraryFunc LoadLibraryHandler;
  HBAFreeLibraryFunc FreeLibraryHandler;
  HBAGetNumberOfAdaptersFunc GetNumberOfAdaptersHandler;
  HBAGetAdapterNameFunc GetAdapterNameHandler;
  HBAOpenAdapterFunc OpenAdapterHandler;
  HBACloseAdapterFunc CloseAdapterHandler;
  HBAGetAdapterAttributesFunc GetAdapterAttributesHandler;
  HBAGetAdapterPortAttributesFunc GetAdapterPortAttributesHandler;
  HBAGetPortStatisticsFunc GetPortStatisticsHandler;
  HBAGetDiscoveredPortAttributesFunc GetDiscoveredPortAttributesHandler;
  HBAGetPortAttributesByWWNFunc GetPortAttributesByWWNHandler;
  HBASendCTPassThruFunc SendCTPassThruHandler;
  HBARefreshInformationFunc RefreshInformationHandler;
  HBAResetStatisticsFunc ResetStatisticsHandler;
  HBAGetFcpTargetMappingFunc GetFcpTargetMappingHandler;
  HBAGetFcpPersistentBindingFunc GetFcpPersistentBindingHandler;
  HBAGetEventBufferFunc GetEventBufferHandler;
  HBASetRNIDMgmtInfoFunc SetRNIDMgmtInfoHandler;
  HBAGetRNIDMgmtInfoFunc GetRNIDMgmtInfoHandler;
  HBASendRNIDFunc SendRNIDHandler;
  HBASendScsiInquiryFunc ScsiInquiryHandler;
  HBASendReportLUNsFunc ReportLUNsHandler;
  HBASendReadCapacityFunc ReadCapacityHandler;
} HBA_ENTRYPOINTS;

// The one symbol a vendor library exports for the loader.
typedef HBA_STATUS (*HBARegisterLibraryFunc)(HBA_ENTRYPOINTS* entryPoints);
#define HBA_REGISTER_LIBRARY_SYMBOL "HBA_RegisterLibrary"

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(HBA_WWN) == 8, "a WWN is eight bytes");
static_assert(offsetof(HBA_ADAPTERATTRIBUTES, NodeWWN) == 640, "adapter record layout");
static_assert(offsetof(HBA_ADAPTERATTRIBUTES, OptionROMVersion) == 1416, "adapter record layout");
static_assert(offsetof(HBA_ADAPTERATTRIBUTES, FirmwareVersion) == 1672, "adapter record layout");
static_assert(offsetof(HBA_ADAPTERATTRIBUTES, NumberOfPorts) == 1932, "adapter record layout");
static_assert(sizeof(HBA_ADAPTERATTRIBUTES) == 2192, "adapter record layout");
static_assert(offsetof(HBA_PORTATTRIBUTES, PortWWN) == 8, "port record layout");
static_assert(offsetof(HBA_PORTATTRIBUTES, PortState) == 24, "port record layout");
static_assert(offsetof(HBA_PORTATTRIBUTES, PortSymbolicName) == 96, "port record layout");
static_assert(offsetof(HBA_PORTATTRIBUTES, FabricName) == 620, "port record layout");
static_assert(sizeof(HBA_PORTATTRIBUTES) == 632, "port record layout");
static_assert(sizeof(HBA_ENTRYPOINTS) == 24 * sizeof(void*), "24 entry points, nothing else");
#endif
