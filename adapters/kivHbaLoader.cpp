// The HBA API loader: hba.conf, the library and adapter tables, and the standard's functions routed
// to the vendor libraries.
#include "kivHbaLoader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>

#include "kivDl.h"
#include "kivFd.h"
#include "kivFile.h"
#include "kivLogFormat.h"
#include "kivPath.h"

kivHbaLibraryEntry librarytable[KIV_HBA_MAX_LIBRARIES];
kivHbaAdapterEntry adaptertable[KIV_HBA_MAX_ADAPTERS];
int number_of_total_adapters = 0;

namespace {

const char* const kTag = "FC_RM";
// The chunks hba.conf is read in.
constexpr size_t kLineChunk = 511;
// hba.conf is a short list; a larger file is read up to here.
constexpr size_t kConfReadLimit = 1u << 20;

bool inPathAlphabet(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || c == '/';
}

bool endsPath(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// What was logged, so that a refusal that stands is not logged at every build: the reason by path
// (hba.conf's own under its path), and the table limits.
std::map<std::string, std::string> loggedRefusals;
bool loggedLibraryLimit = false;
bool loggedAdapterLimit = false;

void refuseOnce(const std::string& path, const std::string& reason) {
  auto it = loggedRefusals.find(path);
  if (it != loggedRefusals.end() && it->second == reason) return;
  loggedRefusals[path] = reason;
  KIV_LOG_WARNING(kTag, "Not loading HBA library \"%s\": %s", path.c_str(), reason.c_str());
}

void accepted(const std::string& path) { loggedRefusals.erase(path); }

// The file at `path` as fstat or stat tells it: may code from it run in this process?
std::string judgeFile(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != 0 && st.st_uid != geteuid()) return "owned by user " + std::to_string(st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others";
  return std::string();
}

void copyBounded(char* to, size_t size, const std::string& from) {
  size_t n = from.size() < size - 1 ? from.size() : size - 1;
  std::memcpy(to, from.data(), n);
  to[n] = '\0';
}

// A rejected or unloaded library keeps no entry point into code that may be gone.
void dropLibrary(kivHbaLibraryEntry& entry, kivDl& library) {
  library.reset();
  entry.handle = nullptr;
  std::memset(&entry.functionTable, 0, sizeof(entry.functionTable));
  entry.status = KIV_HBA_LIBRARY_REJECTED;
}

void loadOne(kivHbaLibraryEntry& entry, const kivhba::ConfLine& line) {
  copyBounded(entry.name, sizeof(entry.name), line.name);
  copyBounded(entry.path, sizeof(entry.path), line.path);
  std::string refusal = line.refusal;
  if (refusal.empty()) refusal = kivhba::checkLibraryFile(line.path);
  if (!refusal.empty()) {
    refuseOnce(line.path, refusal);
    kivDl none;
    dropLibrary(entry, none);
    return;
  }
  accepted(line.path);

  kivDl library;
  if (!library.open(line.path, RTLD_LAZY)) {
    entry.handle = nullptr;
    return;
  }
  entry.handle = library.handle();
  auto registerLibrary = library.function<HBARegisterLibraryFunc>(HBA_REGISTER_LIBRARY_SYMBOL);
  if (registerLibrary == nullptr) {
    // Nothing of it can be used; its reference is not kept.
    library.reset();
    entry.handle = nullptr;
    return;
  }
  // Entry points of whatever this index held before are not left for the vendor to keep.
  std::memset(&entry.functionTable, 0, sizeof(entry.functionTable));
  if (registerLibrary(&entry.functionTable) != HBA_STATUS_OK) {
    dropLibrary(entry, library);
    return;
  }
  const HBA_ENTRYPOINTS& table = entry.functionTable;
  if (table.GetVersionHandler != nullptr) {
    if (table.GetVersionHandler() == 0) {
      dropLibrary(entry, library);
    } else if (table.LoadLibraryHandler != nullptr) {
      if (table.LoadLibraryHandler() != HBA_STATUS_OK)
        dropLibrary(entry, library);
      else
        entry.status = KIV_HBA_LIBRARY_LOADED;
    }
  }
  entry.vendorhandle = 0;
  // Loaded libraries stay loaded for the life of the process.
  if (library.loaded()) entry.handle = library.release();
}

// The entry of an adapter handle that checks, or null with the status to return.
kivHbaLibraryEntry* routed(HBA_HANDLE handle, HBA_UINT32& vendorHandle, HBA_STATUS& status) {
  HBA_UINT32 index = 0;
  status = HBA_CheckLibrary(handle, &index, &vendorHandle);
  return status == HBA_STATUS_OK ? &librarytable[index] : nullptr;
}

// Calls the entry point `member` of the handle's library with the vendor handle and `args`: its
// status, or OK for an entry point that returns none or that the library does not have.
template <typename Member, typename... Args>
HBA_STATUS callVendor(HBA_HANDLE handle, Member member, Args... args) {
  HBA_UINT32 vendorHandle = 0;
  HBA_STATUS status = HBA_STATUS_OK;
  kivHbaLibraryEntry* entry = routed(handle, vendorHandle, status);
  if (entry == nullptr) return status;
  auto function = entry->functionTable.*member;
  if (function == nullptr) return HBA_STATUS_OK;
  if constexpr (std::is_void_v<decltype(function(vendorHandle, args...))>) {
    function(vendorHandle, args...);
    return HBA_STATUS_OK;
  } else {
    return function(vendorHandle, args...);
  }
}

}  // namespace

namespace kivhba {

Conf parseConf(const std::string& text) {
  Conf conf;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t newline = text.find('\n', pos);
    size_t lineEnd = newline == std::string::npos ? text.size() : newline;
    const bool cut = lineEnd - pos > kLineChunk;
    const std::string chunk = text.substr(pos, cut ? kLineChunk : lineEnd - pos);
    pos = newline == std::string::npos ? text.size() : newline + 1;

    if (chunk.empty() || chunk[0] == '#') continue;
    size_t separator = chunk.find('\t');
    if (separator == std::string::npos) separator = chunk.find(' ');
    if (separator == std::string::npos || separator == 0) continue;
    size_t start = chunk.find_first_not_of(" \t", separator + 1);
    if (start == std::string::npos) continue;

    ConfLine line;
    line.name = chunk.substr(0, separator);
    if (line.name.size() > KIV_HBA_LIBRARY_NAME_SIZE - 1) line.name.resize(KIV_HBA_LIBRARY_NAME_SIZE - 1);
    // The path runs to the first blank, TAB or carriage return; the rest of the line must be
    // white space. A path is refused rather than cut: a cut path names another file.
    size_t end = start;
    while (end < chunk.size() && !endsPath(chunk[end])) ++end;
    const std::string path = chunk.substr(start, end - start);
    bool foreign = false;
    for (char c : path) foreign = foreign || !inPathAlphabet(c);
    if (path.empty()) {
      line.refusal = "an empty path";
    } else if (foreign) {
      line.refusal = "a character outside the path alphabet";
    } else if (chunk.find_first_not_of(" \t\r", end) != std::string::npos) {
      line.refusal = "text after the path";
    } else if (cut && end == chunk.size()) {
      line.refusal = "the path runs past the 511 characters of a line";
    } else if (path.size() > KIV_HBA_LIBRARY_PATH_SIZE - 1) {
      line.refusal = "a path longer than 255 characters";
    } else if (path[0] != '/') {
      line.refusal = "not an absolute path";
    }
    // What is recorded is bounded by the table's field; a refused path is not loaded anyway.
    line.path = path.substr(0, KIV_HBA_LIBRARY_PATH_SIZE - 1);
    if (conf.libraries.size() == KIV_HBA_MAX_LIBRARIES) {
      ++conf.beyondTable;
      continue;
    }
    conf.libraries.push_back(line);
  }
  return conf;
}

std::string checkLibraryFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::string("cannot be examined: ") + std::strerror(errno);
  return judgeFile(st);
}

void forgetLoggedRefusals() {
  loggedRefusals.clear();
  loggedLibraryLimit = false;
  loggedAdapterLimit = false;
}

}  // namespace kivhba

extern "C" {

HBA_UINT32 HBA_GetVersion(void) { return 1; }

HBA_STATUS HBA_LoadLibrary(void) {
  const std::string confPath = kivpath::rooted(kivpath::kHbaConf);
  kivFd fd(::open(confPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return HBA_STATUS_ERROR;
  // The list decides what code runs in this process: it is judged as a library is.
  struct stat st;
  std::string refusal =
      ::fstat(fd.get(), &st) != 0 ? std::string("cannot be examined: ") + std::strerror(errno)
                                  : judgeFile(st);
  if (!refusal.empty()) {
    refuseOnce(confPath, "the library list is " + refusal);
    return HBA_STATUS_ERROR;
  }
  accepted(confPath);
  std::string text;
  if (!kivfile::readable(kivfile::readAll(fd.get(), text, kConfReadLimit))) return HBA_STATUS_ERROR;

  const kivhba::Conf conf = kivhba::parseConf(text);
  for (size_t index = 0; index < conf.libraries.size(); ++index)
    loadOne(librarytable[index], conf.libraries[index]);
  if (conf.beyondTable > 0 && !loggedLibraryLimit) {
    loggedLibraryLimit = true;
    KIV_LOG_WARNING(kTag, "hba.conf lists more than %d libraries; %zu of them are not loaded.",
                    KIV_HBA_MAX_LIBRARIES, conf.beyondTable);
  }
  return HBA_STATUS_OK;
}

HBA_STATUS HBA_FreeLibrary(void) {
  HBA_STATUS last = HBA_STATUS_OK;
  for (kivHbaLibraryEntry& entry : librarytable) {
    if (entry.status != KIV_HBA_LIBRARY_LOADED) continue;
    if (entry.functionTable.FreeLibraryHandler != nullptr)
      last = entry.functionTable.FreeLibraryHandler();
    if (entry.handle != nullptr) ::dlclose(entry.handle);
    kivDl none;
    dropLibrary(entry, none);
  }
  return last;
}

HBA_UINT32 HBA_GetNumberOfAdapters(void) {
  int count = 0;
  bool full = false;
  for (HBA_UINT32 index = 0; index < KIV_HBA_MAX_LIBRARIES && !full; ++index) {
    const kivHbaLibraryEntry& entry = librarytable[index];
    if (entry.status != KIV_HBA_LIBRARY_LOADED || entry.functionTable.GetNumberOfAdaptersHandler == nullptr)
      continue;
    HBA_UINT32 n = entry.functionTable.GetNumberOfAdaptersHandler();
    if (entry.functionTable.GetAdapterNameHandler == nullptr) continue;
    for (HBA_UINT32 vendorIndex = 0; vendorIndex < n; ++vendorIndex) {
      if (count == KIV_HBA_MAX_ADAPTERS) {
        full = true;
        break;
      }
      // The vendor's status is not looked at; whatever it left in the buffer is the name, cut to
      // the table's field (the vendor need not end it with a NUL).
      char name[KIV_HBA_ADAPTER_NAME_SIZE] = {};
      entry.functionTable.GetAdapterNameHandler(vendorIndex, name);
      kivHbaAdapterEntry& adapter = adaptertable[count];
      std::memcpy(adapter.name, name, sizeof(name) - 1);
      adapter.name[sizeof(adapter.name) - 1] = '\0';
      adapter.libraryIndex = index;
      ++count;
    }
  }
  if (full && !loggedAdapterLimit) {
    loggedAdapterLimit = true;
    KIV_LOG_WARNING(kTag, "The HBA libraries report more than %d adapters; the rest are not listed.",
                    KIV_HBA_MAX_ADAPTERS);
  }
  number_of_total_adapters = count;
  return static_cast<HBA_UINT32>(count);
}

HBA_STATUS HBA_GetAdapterName(HBA_UINT32 adapterIndex, char* adapterName) {
  if (number_of_total_adapters <= 0 || adapterIndex >= static_cast<HBA_UINT32>(number_of_total_adapters))
    return HBA_STATUS_ERROR_ILLEGAL_INDEX;
  const char* name = adaptertable[adapterIndex].name;
  std::memcpy(adapterName, name, std::strlen(name) + 1);
  return HBA_STATUS_OK;
}

HBA_HANDLE HBA_OpenAdapter(char* adapterName) {
  if (adapterName == nullptr) return 0;
  for (int i = 0; i < number_of_total_adapters && i < KIV_HBA_MAX_ADAPTERS; ++i) {
    if (std::strcmp(adaptertable[i].name, adapterName) != 0) continue;
    const HBA_UINT32 index = adaptertable[i].libraryIndex;
    if (index >= KIV_HBA_MAX_LIBRARIES) return 0;
    kivHbaLibraryEntry& entry = librarytable[index];
    if (entry.functionTable.OpenAdapterHandler == nullptr) return 0;
    const HBA_HANDLE vendorHandle = entry.functionTable.OpenAdapterHandler(adapterName);
    // A failed open is no adapter, whichever library it came from (library 0's index alone
    // would have made it 0).
    if (vendorHandle == 0) return 0;
    entry.vendorhandle = vendorHandle;
    return (vendorHandle & 0xFFFFu) | (index << 16);
  }
  return 0;
}

HBA_STATUS HBA_CheckLibrary(HBA_HANDLE handle, HBA_UINT32* libraryIndex, HBA_UINT32* vendorHandle) {
  const HBA_UINT32 index = handle >> 16;
  if (libraryIndex != nullptr) *libraryIndex = index;
  if (index >= KIV_HBA_MAX_LIBRARIES) return HBA_STATUS_ERROR_INVALID_HANDLE;
  const kivHbaLibraryEntry& entry = librarytable[index];
  if (entry.status != KIV_HBA_LIBRARY_LOADED) return HBA_STATUS_ERROR;
  if (vendorHandle != nullptr) *vendorHandle = entry.vendorhandle;
  return HBA_STATUS_OK;
}

void* HBA_GetLibraryPath(HBA_UINT32 adapterIndex, char* libraryPath, HBA_UINT32* vendorHandle) {
  if (number_of_total_adapters <= 0 || adapterIndex >= static_cast<HBA_UINT32>(number_of_total_adapters) ||
      adapterIndex >= KIV_HBA_MAX_ADAPTERS)
    return nullptr;
  const HBA_UINT32 index = adaptertable[adapterIndex].libraryIndex;
  if (index >= KIV_HBA_MAX_LIBRARIES) return nullptr;
  const kivHbaLibraryEntry& entry = librarytable[index];
  if (libraryPath != nullptr) std::memcpy(libraryPath, entry.path, sizeof(entry.path));
  if (vendorHandle != nullptr) *vendorHandle = entry.vendorhandle;
  return entry.handle;
}

HBA_STATUS HBA_CloseAdapter(HBA_HANDLE handle) {
  return callVendor(handle, &HBA_ENTRYPOINTS::CloseAdapterHandler);
}

HBA_STATUS HBA_GetAdapterAttributes(HBA_HANDLE handle, HBA_ADAPTERATTRIBUTES* attributes) {
  return callVendor(handle, &HBA_ENTRYPOINTS::GetAdapterAttributesHandler, attributes);
}

HBA_STATUS HBA_GetAdapterPortAttributes(HBA_HANDLE handle, HBA_UINT32 portIndex,
                                        HBA_PORTATTRIBUTES* attributes) {
  return callVendor(handle, &HBA_ENTRYPOINTS::GetAdapterPortAttributesHandler, portIndex,
                    attributes);
}

HBA_STATUS HBA_GetPortStatistics(HBA_HANDLE handle, HBA_UINT32 portIndex,
                                 HBA_PORTSTATISTICS* statistics) {
  return callVendor(handle, &HBA_ENTRYPOINTS::GetPortStatisticsHandler, portIndex, statistics);
}

HBA_STATUS HBA_GetDiscoveredPortAttributes(HBA_HANDLE handle, HBA_UINT32 portIndex,
                                           HBA_UINT32 discoveredPortIndex,
                                           HBA_PORTATTRIBUTES* attributes) {
  return callVendor(handle, &HBA_ENTRYPOINTS::GetDiscoveredPortAttributesHandler, portIndex,
                    discoveredPortIndex, attributes);
}

HBA_STATUS HBA_GetPortAttributesByWWN(HBA_HANDLE handle, HBA_WWN portWWN,
                                      HBA_PORTATTRIBUTES* attributes) {
  return callVendor(handle, &HBA_ENTRYPOINTS::GetPortAttributesByWWNHandler, portWWN, attributes);
}

HBA_STATUS HBA_SendCTPassThru(HBA_HANDLE handle, void* request, HBA_UINT32 requestSize,
                              void* response, HBA_UINT32 responseSize) {
  return callVendor(handle, &HBA_ENTRYPOINTS::SendCTPassThruHandler, request, requestSize, response,
                    responseSize);
}

HBA_STATUS HBA_RefreshInformation(HBA_HANDLE handle) {
  return callVendor(handle, &HBA_ENTRYPOINTS::RefreshInformationHandler);
}

HBA_STATUS HBA_ResetStatistics(HBA_HANDLE handle, HBA_UINT32 portIndex) {
  return callVendor(handle, &HBA_ENTRYPOINTS::ResetStatisticsHandler, portIndex);
}

HBA_STATUS HBA_GetFcpTargetMapping(HBA_HANDLE handle, HBA_FCPTARGETMAPPING* mapping) {
  return callVendor(handle, &HBA_ENTRYPOINTS::GetFcpTargetMappingHandler, mapping);
}

HBA_STATUS HBA_GetFcpPersistentBinding(HBA_HANDLE handle, HBA_FCPBINDING* binding) {
  return callVendor(handle, &HBA_ENTRYPOINTS::GetFcpPersistentBindingHandler, binding);
}

HBA_STATUS HBA_GetEventBuffer(HBA_HANDLE handle, HBA_EVENTINFO* events, HBA_UINT32* count) {
  return callVendor(handle, &HBA_ENTRYPOINTS::GetEventBufferHandler, events, count);
}

HBA_STATUS HBA_SetRNIDMgmtInfo(HBA_HANDLE handle, HBA_MGMTINFO* info) {
  return callVendor(handle, &HBA_ENTRYPOINTS::SetRNIDMgmtInfoHandler, info);
}

HBA_STATUS HBA_GetRNIDMgmtInfo(HBA_HANDLE handle, HBA_MGMTINFO* info) {
  return callVendor(handle, &HBA_ENTRYPOINTS::GetRNIDMgmtInfoHandler, info);
}

HBA_STATUS HBA_SendRNID(HBA_HANDLE handle, HBA_WWN wwn, HBA_WWNTYPE wwnType, void* response,
                        HBA_UINT32* responseSize) {
  return callVendor(handle, &HBA_ENTRYPOINTS::SendRNIDHandler, wwn, wwnType, response,
                    responseSize);
}

HBA_STATUS HBA_SendScsiInquiry(HBA_HANDLE handle, HBA_WWN portWWN, HBA_UINT64 fcLUN,
                               HBA_UINT8 evpd, HBA_UINT32 pageCode, void* response,
                               HBA_UINT32 responseSize, void* sense, HBA_UINT32 senseSize) {
  return callVendor(handle, &HBA_ENTRYPOINTS::ScsiInquiryHandler, portWWN, fcLUN, evpd, pageCode,
                    response, responseSize, sense, senseSize);
}

HBA_STATUS HBA_SendReportLUNs(HBA_HANDLE handle, HBA_WWN portWWN, void* response,
                              HBA_UINT32 responseSize, void* sense, HBA_UINT32 senseSize) {
  return callVendor(handle, &HBA_ENTRYPOINTS::ReportLUNsHandler, portWWN, response, responseSize,
                    sense, senseSize);
}

HBA_STATUS HBA_SendReadCapacity(HBA_HANDLE handle, HBA_WWN portWWN, HBA_UINT64 fcLUN,
                                void* response, HBA_UINT32 responseSize, void* sense,
                                HBA_UINT32 senseSize) {
  return callVendor(handle, &HBA_ENTRYPOINTS::ReadCapacityHandler, portWWN, fcLUN, response,
                    responseSize, sense, senseSize);
}

}  // extern "C"
