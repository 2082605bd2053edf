#pragma once
// Kivoran's common layer over the vendors' HBA API libraries: it reads the list of libraries from
// hba.conf, loads and registers each, numbers the adapters of all loaded libraries in one adapter
// table, and offers the standard's functions under the standard's names. An adapter handle carries
// the index of its library (bits 16-31) and the low 16 bits of the vendor's handle, so every call
// is routed to that library's entry point with the library's vendor handle.
//
// The functions and tables are exported by libkiv with C linkage. There is no lock: the Fibre
// Channel manager calls them from its own thread only.
//
// Every library named in hba.conf is loaded into a process that runs as root, so hba.conf and each
// library must be a regular file owned by root (or by the process's own user) and writable by no
// one else, in directories that no one else may change (a sticky directory such as /tmp only where
// the entry below it is root's or the process's own), and each path must be absolute and made of
// letters, digits, '_', '-', '.' and '/'. The file is judged on the descriptor it is then read or
// loaded from, so a name swapped meanwhile changes nothing. A refused file is logged once, not at
// every load, and so is a vendor's entry point that leads back into libkiv, which is not used.
//
// A shorter hba.conf closes the libraries past its end (their FreeLibrary first) and forgets them.
#include <string>
#include <vector>

#include "kivHbaApi.h"

#define KIV_HBA_MAX_LIBRARIES 32
#define KIV_HBA_MAX_ADAPTERS 64
#define KIV_HBA_LIBRARY_NAME_SIZE 64
#define KIV_HBA_LIBRARY_PATH_SIZE 256
#define KIV_HBA_ADAPTER_NAME_SIZE 256

// Status of a library entry.
#define KIV_HBA_LIBRARY_NOT_ACCEPTED 0  // initial
#define KIV_HBA_LIBRARY_LOADED 1        // loaded and accepted
#define KIV_HBA_LIBRARY_REJECTED 2      // refused, rejected at load, or freed

extern "C" {

typedef struct kivHbaLibraryEntry {
  char name[KIV_HBA_LIBRARY_NAME_SIZE];  // from hba.conf, NUL-terminated
  char path[KIV_HBA_LIBRARY_PATH_SIZE];  // from hba.conf, NUL-terminated
  void* handle;                          // from dlopen; null when not open
  HBA_ENTRYPOINTS functionTable;         // filled by the vendor's HBA_RegisterLibrary
  HBA_UINT32 status;
  HBA_UINT32 vendorhandle;  // the vendor handle of the library's most recent adapter open
} kivHbaLibraryEntry;

typedef struct kivHbaAdapterEntry {
  char name[KIV_HBA_ADAPTER_NAME_SIZE];  // as the vendor reported it, NUL-terminated
  HBA_UINT32 libraryIndex;
} kivHbaAdapterEntry;

extern kivHbaLibraryEntry librarytable[KIV_HBA_MAX_LIBRARIES];
extern kivHbaAdapterEntry adaptertable[KIV_HBA_MAX_ADAPTERS];
// The number of valid adaptertable entries, set by HBA_GetNumberOfAdapters.
extern int number_of_total_adapters;

// Always 1.
HBA_UINT32 HBA_GetVersion(void);
// Reads hba.conf and loads every library it lists: 0, or 1 when hba.conf cannot be opened or is
// refused.
HBA_STATUS HBA_LoadLibrary(void);
// Frees every accepted library: the last vendor FreeLibrary result, 0 when none was called.
HBA_STATUS HBA_FreeLibrary(void);
// Rebuilds the adapter table from the accepted libraries; the number of adapters.
HBA_UINT32 HBA_GetNumberOfAdapters(void);
// Copies the name (buffer of at least 256 characters); 6 when the index is not below the count.
HBA_STATUS HBA_GetAdapterName(HBA_UINT32 adapterIndex, char* adapterName);
// The adapter handle, or 0 when no adapter has that name, its library cannot open adapters or the
// vendor's open failed.
HBA_HANDLE HBA_OpenAdapter(char* adapterName);
// 0 with the library index and its vendor handle; 3 for a library index of 32 or more (the index is
// written all the same); 1 when that library is not loaded and accepted.
HBA_STATUS HBA_CheckLibrary(HBA_HANDLE handle, HBA_UINT32* libraryIndex, HBA_UINT32* vendorHandle);
// The dlopen handle of the adapter's library, its path and vendor handle copied out; null (outputs
// untouched) for an index not below the adapter count.
void* HBA_GetLibraryPath(HBA_UINT32 adapterIndex, char* libraryPath, HBA_UINT32* vendorHandle);

// The adapter functions: the vendor's result; HBA_CheckLibrary's status when the handle does not
// check; 0 when the library lacks the entry point. The standard gives the close, refresh and reset
// no result; callers ignore what they return.
HBA_STATUS HBA_CloseAdapter(HBA_HANDLE handle);
HBA_STATUS HBA_GetAdapterAttributes(HBA_HANDLE handle, HBA_ADAPTERATTRIBUTES* attributes);
HBA_STATUS HBA_GetAdapterPortAttributes(HBA_HANDLE handle, HBA_UINT32 portIndex,
                                        HBA_PORTATTRIBUTES* attributes);
HBA_STATUS HBA_GetPortStatistics(HBA_HANDLE handle, HBA_UINT32 portIndex,
                                 HBA_PORTSTATISTICS* statistics);
HBA_STATUS HBA_GetDiscoveredPortAttributes(HBA_HANDLE handle, HBA_UINT32 portIndex,
                                           HBA_UINT32 discoveredPortIndex,
                                           HBA_PORTATTRIBUTES* attributes);
HBA_STATUS HBA_GetPortAttributesByWWN(HBA_HANDLE handle, HBA_WWN portWWN,
                                      HBA_PORTATTRIBUTES* attributes);
HBA_STATUS HBA_SendCTPassThru(HBA_HANDLE handle, void* request, HBA_UINT32 requestSize,
                              void* response, HBA_UINT32 responseSize);
HBA_STATUS HBA_RefreshInformation(HBA_HANDLE handle);
HBA_STATUS HBA_ResetStatistics(HBA_HANDLE handle, HBA_UINT32 portIndex);
HBA_STATUS HBA_GetFcpTargetMapping(HBA_HANDLE handle, HBA_FCPTARGETMAPPING* mapping);
HBA_STATUS HBA_GetFcpPersistentBinding(HBA_HANDLE handle, HBA_FCPBINDING* binding);
HBA_STATUS HBA_GetEventBuffer(HBA_HANDLE handle, HBA_EVENTINFO* events, HBA_UINT32* count);
HBA_STATUS HBA_SetRNIDMgmtInfo(HBA_HANDLE handle, HBA_MGMTINFO* info);
HBA_STATUS HBA_GetRNIDMgmtInfo(HBA_HANDLE handle, HBA_MGMTINFO* info);
HBA_STATUS HBA_SendRNID(HBA_HANDLE handle, HBA_WWN wwn, HBA_WWNTYPE wwnType, void* response,
                        HBA_UINT32* responseSize);
HBA_STATUS HBA_SendScsiInquiry(HBA_HANDLE handle, HBA_WWN portWWN, HBA_UINT64 fcLUN,
                               HBA_UINT8 evpd, HBA_UINT32 pageCode, void* response,
                               HBA_UINT32 responseSize, void* sense, HBA_UINT32 senseSize);
HBA_STATUS HBA_SendReportLUNs(HBA_HANDLE handle, HBA_WWN portWWN, void* response,
                              HBA_UINT32 responseSize, void* sense, HBA_UINT32 senseSize);
HBA_STATUS HBA_SendReadCapacity(HBA_HANDLE handle, HBA_WWN portWWN, HBA_UINT64 fcLUN,
                                void* response, HBA_UINT32 responseSize, void* sense,
                                HBA_UINT32 senseSize);

}  // extern "C"

namespace kivhba {

// One library line of hba.conf that takes a library index.
struct ConfLine {
  std::string name;     // at most 63 characters (a longer name is cut: it only labels the entry)
  std::string path;     // at most 255 characters
  std::string refusal;  // why the path is not loaded; empty when it may be
};

struct Conf {
  std::vector<ConfLine> libraries;  // at most KIV_HBA_MAX_LIBRARIES, in file order
  size_t beyondTable = 0;           // library lines past the table's end, not loaded
};

// The library lines of hba.conf's text. Lines are read in chunks of at most 511 characters; the rest
// of a longer line is dropped (it is not a line of its own). Empty lines and lines that begin with
// '#' are skipped; the name ends at the first TAB, or else at the first blank; blanks and TABs
// before the path are skipped; a line without a separator, name or path is skipped. The path ends
// at a blank, TAB or carriage return; what follows it on the line is not read. A path is refused
// rather than cut when it holds a character outside the path alphabet, runs into the cut of an
// over-long line, is longer than 255 characters, or is not absolute.
Conf parseConf(const std::string& text);

// Forgets which refusals were logged, so the next load logs them again (tests).
void forgetLoggedRefusals();

}  // namespace kivhba
