// The HBA API loader: hba.conf, the library and adapter tables, and the standard's functions routed
// to the vendor libraries.
#include "kivHbaLoader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>

#include "kivCPtr.h"
#include "kivDl.h"
#include "kivFd.h"
#include "kivFile.h"
#include "kivLogFormat.h"
#include "kivPath.h"
#include "kivServiceThread.h"

kivHbaLibraryEntry librarytable[KIV_HBA_MAX_LIBRARIES];
kivHbaAdapterEntry adaptertable[KIV_HBA_MAX_ADAPTERS];
int number_of_total_adapters = 0;

namespace {

const char* const kTag = "FC_RM";
// The chunks hba.conf is read in.
constexpr size_t kLineChunk = 511;
// hba.conf is a short list; a larger file is read up to here.
constexpr size_t kConfReadLimit = 1u << 20;
// Links followed from a path named in hba.conf, or from hba.conf's own path, before giving up.
constexpr int kMaxLinks = 8;

// The standard's names of the entry points, in the table's order.
const char* const kEntryPointNames[] = {
    "HBA_GetVersion",          "HBA_LoadLibrary",
    "HBA_FreeLibrary",         "HBA_GetNumberOfAdapters",
    "HBA_GetAdapterName",      "HBA_OpenAdapter",
    "HBA_CloseAdapter",        "HBA_GetAdapterAttributes",
    "HBA_GetAdapterPortAttributes", "HBA_GetPortStatistics",
    "HBA_GetDiscoveredPortAttributes", "HBA_GetPortAttributesByWWN",
    "HBA_SendCTPassThru",      "HBA_RefreshInformation",
    "HBA_ResetStatistics",     "HBA_GetFcpTargetMapping",
    "HBA_GetFcpPersistentBinding", "HBA_GetEventBuffer",
    "HBA_SetRNIDMgmtInfo",     "HBA_GetRNIDMgmtInfo",
    "HBA_SendRNID",            "HBA_SendScsiInquiry",
    "HBA_SendReportLUNs",      "HBA_SendReadCapacity",
};
constexpr size_t kEntryPoints = sizeof(kEntryPointNames) / sizeof(kEntryPointNames[0]);
static_assert(sizeof(HBA_ENTRYPOINTS) == kEntryPoints * sizeof(void*), "one name per entry point");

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

void copyBounded(char* to, size_t size, const std::string& from) {
  size_t n = from.size() < size - 1 ? from.size() : size - 1;
  std::memcpy(to, from.data(), n);
  to[n] = '\0';
}

bool trustedOwner(uid_t uid) { return uid == 0 || uid == geteuid(); }

// May code from this file run in this process?
std::string judgeFile(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (!trustedOwner(st.st_uid)) return "owned by user " + std::to_string(st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others";
  return std::string();
}

// May a file below this directory be trusted? Only root and this process's user may change what
// its names lead to. A directory that others may write but whose sticky bit is set (/tmp) still
// lets nobody rename or replace an entry they do not own, and every entry the walk goes through
// must be owned by root or this process's user.
std::string judgeDirectory(const struct stat& st, const std::string& path) {
  if (!trustedOwner(st.st_uid))
    return "in directory " + path + ", owned by user " + std::to_string(st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
    return "in directory " + path + ", which is writable by group or others";
  return std::string();
}

std::string cannotExamine() { return std::string("cannot be examined: ") + std::strerror(errno); }

// A file opened for reading through directories that only trusted users can change, or why not.
struct Checked {
  kivFd fd;
  struct stat st {};
  std::string refusal;
  bool untrusted = false;  // refused for who may change it, not because it could not be opened
};

// Opens the directory `path` (absolute, without links) from "/" down, one component at a time
// relative to the one before, never following a link, and judges each on its open descriptor.
kivFd openDirectory(const std::string& path, Checked& result) {
  kivFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string walked = "/";
  struct stat st;
  if (!dir.valid() || ::fstat(dir.get(), &st) != 0) {
    result.refusal = cannotExamine();
    return kivFd();
  }
  result.refusal = judgeDirectory(st, walked);
  size_t pos = 1;
  while (result.refusal.empty() && pos < path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    const std::string name = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (name.empty()) continue;
    walked += (walked.size() > 1 ? "/" : "") + name;
    kivFd next(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid() || ::fstat(next.get(), &st) != 0) {
      result.refusal = cannotExamine();
      return kivFd();
    }
    dir = std::move(next);
    result.refusal = judgeDirectory(st, walked);
  }
  if (!result.refusal.empty()) {
    result.untrusted = true;
    return kivFd();
  }
  return dir;
}

// Opens `path` for reading so that what is judged is what is read or loaded: its directory is
// resolved and walked from "/" (openDirectory), the final name is opened without following a link,
// and the open file is judged. A final link is followed only when its owner is trusted, since only
// then can nobody else have put it or its target name there; its target is walked the same way.
Checked openChecked(std::string path) {
  Checked result;
  for (int links = 0; links <= kMaxLinks; ++links) {
    if (path.empty() || path[0] != '/') {
      result.refusal = "not an absolute path";
      return result;
    }
    const size_t slash = path.rfind('/');
    const std::string name = path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
      result.refusal = "not a regular file";
      return result;
    }
    kivCPtr<char> real(::realpath(slash == 0 ? "/" : path.substr(0, slash).c_str(), nullptr));
    if (real.get() == nullptr) {
      result.refusal = cannotExamine();
      return result;
    }
    kivFd dir = openDirectory(real.get(), result);
    if (!dir.valid()) return result;
    // Only a regular file or a link is opened: opening a device or a FIFO may act or wait.
    struct stat entry;
    if (::fstatat(dir.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      result.refusal = cannotExamine();
      return result;
    }
    if (!S_ISREG(entry.st_mode) && !S_ISLNK(entry.st_mode)) {
      result.refusal = "not a regular file";
      result.untrusted = true;
      return result;
    }
    result.fd.reset(
        ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!result.fd.valid()) {
      if (errno != ELOOP) {
        result.refusal = cannotExamine();
        return result;
      }
      struct stat link;
      if (::fstatat(dir.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) {
        result.refusal = cannotExamine();
        return result;
      }
      if (!trustedOwner(link.st_uid)) {
        result.refusal = "a link owned by user " + std::to_string(link.st_uid);
        result.untrusted = true;
        return result;
      }
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(dir.get(), name.c_str(), target, sizeof target - 1);
      if (n <= 0) {
        result.refusal = cannotExamine();
        return result;
      }
      target[n] = '\0';
      path = target[0] == '/' ? std::string(target) : std::string(real.get()) + "/" + target;
      continue;
    }
    if (::fstat(result.fd.get(), &result.st) != 0) {
      result.refusal = cannotExamine();
      result.fd.reset();
      return result;
    }
    result.refusal = judgeFile(result.st);
    if (!result.refusal.empty()) {
      result.untrusted = true;
      result.fd.reset();
    }
    return result;
  }
  result.refusal = "more than " + std::to_string(kMaxLinks) + " links to follow";
  return result;
}

// The file a loaded library came from.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator<(const FileId& other) const {
    return dev != other.dev ? dev < other.dev : ino < other.ino;
  }
  bool operator==(const FileId& other) const { return dev == other.dev && ino == other.ino; }
};

// The file of each entry's handle, as loaded, and whether the library was ever accepted (its own
// load ran: it may run threads of its own from then on). An entry's handle is one reference of its
// own.
struct Held {
  void* handle = nullptr;
  FileId file;
  bool accepted = false;
};
Held held[KIV_HBA_MAX_LIBRARIES];

// Libraries that were accepted and then let go of without their FreeLibrary (refused or rejected
// later, or a path that changed): they stay loaded, since code of theirs may still run, and the
// same file listed again takes its reference back instead of being loaded a second time.
std::map<FileId, Held> retained;

// A rejected or unloaded library keeps no entry point into code that may be gone.
void clearEntryPoints(kivHbaLibraryEntry& entry) {
  std::memset(&entry.functionTable, 0, sizeof(entry.functionTable));
}

// The entry's library is closed (after its FreeLibrary, or never accepted): its reference is
// dropped and nothing of it is kept.
void closeEntry(size_t index) {
  kivHbaLibraryEntry& entry = librarytable[index];
  if (entry.handle != nullptr) ::dlclose(entry.handle);
  entry.handle = nullptr;
  held[index] = Held();
  clearEntryPoints(entry);
}

// The entry lets go of its library: closed when it was never accepted, kept loaded otherwise.
void letGo(size_t index) {
  kivHbaLibraryEntry& entry = librarytable[index];
  if (entry.handle != nullptr && held[index].handle == entry.handle && held[index].accepted) {
    if (!retained.emplace(held[index].file, held[index]).second) ::dlclose(entry.handle);
    entry.handle = nullptr;
  }
  closeEntry(index);
}

void reject(size_t index) {
  letGo(index);
  librarytable[index].status = KIV_HBA_LIBRARY_REJECTED;
}

// Entry points that lead into libkiv are treated as absent: the loader would call itself.
void refuseOwnEntryPoints(kivHbaLibraryEntry& entry, const std::string& path) {
  void* slots[kEntryPoints];
  std::memcpy(slots, &entry.functionTable, sizeof slots);
  for (size_t i = 0; i < kEntryPoints; ++i)
    if (slots[i] != nullptr && !kivDl::acceptEntry(kTag, path, kEntryPointNames[i], slots[i]))
      slots[i] = nullptr;
  std::memcpy(&entry.functionTable, slots, sizeof slots);
}

// A reference to the library open on `file`: the entry's own when it holds that file, one let go
// of before, or a new load of the descriptor. Null when it cannot be loaded.
void* referenceTo(size_t index, const Checked& file, const std::string& path) {
  kivHbaLibraryEntry& entry = librarytable[index];
  const FileId id{file.st.st_dev, file.st.st_ino};
  if (entry.handle != nullptr && held[index].handle == entry.handle && held[index].file == id)
    return entry.handle;
  letGo(index);
  auto it = retained.find(id);
  if (it != retained.end()) {
    held[index] = it->second;
    retained.erase(it);
    return held[index].handle;
  }
  kivDl library;
  if (!library.openVendorFile(file.fd.get(), path, kTag)) return nullptr;
  held[index] = Held{library.release(), id, false};
  return held[index].handle;
}

void loadOne(size_t index, const kivhba::ConfLine& line) {
  kivHbaLibraryEntry& entry = librarytable[index];
  copyBounded(entry.name, sizeof(entry.name), line.name);
  copyBounded(entry.path, sizeof(entry.path), line.path);
  Checked file;
  file.refusal = line.refusal;
  if (file.refusal.empty()) file = openChecked(line.path);
  if (!file.refusal.empty()) {
    refuseOnce(line.path, file.refusal);
    reject(index);
    return;
  }
  accepted(line.path);

  void* handle = referenceTo(index, file, line.path);
  entry.handle = handle;
  if (handle == nullptr) return;
  dlerror();
  void* symbol = ::dlsym(handle, HBA_REGISTER_LIBRARY_SYMBOL);
  if (symbol == nullptr ||
      !kivDl::acceptEntry(kTag, line.path, HBA_REGISTER_LIBRARY_SYMBOL, symbol)) {
    // Nothing of it can be used; its reference is not kept.
    letGo(index);
    return;
  }
  auto registerLibrary = reinterpret_cast<HBARegisterLibraryFunc>(symbol);
  // Entry points of whatever this index held before are not left for the vendor to keep.
  clearEntryPoints(entry);
  if (registerLibrary(&entry.functionTable) != HBA_STATUS_OK) {
    reject(index);
    return;
  }
  refuseOwnEntryPoints(entry, line.path);
  const HBA_ENTRYPOINTS& table = entry.functionTable;
  if (table.GetVersionHandler != nullptr) {
    if (table.GetVersionHandler() == 0) {
      reject(index);
    } else if (table.LoadLibraryHandler != nullptr) {
      if (table.LoadLibraryHandler() != HBA_STATUS_OK) {
        reject(index);
      } else {
        entry.status = KIV_HBA_LIBRARY_LOADED;
        held[index].accepted = true;
      }
    }
  }
  entry.vendorhandle = 0;
}

// Entries past the end of a shorter list are closed and forgotten, and their adapters unlisted.
void forgetFrom(size_t first) {
  bool forgot = false;
  for (size_t index = first; index < KIV_HBA_MAX_LIBRARIES; ++index) {
    kivHbaLibraryEntry& entry = librarytable[index];
    if (entry.status == KIV_HBA_LIBRARY_NOT_ACCEPTED && entry.handle == nullptr &&
        entry.name[0] == '\0' && entry.path[0] == '\0')
      continue;
    if (entry.status == KIV_HBA_LIBRARY_LOADED) {
      if (entry.functionTable.FreeLibraryHandler != nullptr)
        entry.functionTable.FreeLibraryHandler();
      closeEntry(index);
    } else {
      letGo(index);
    }
    std::memset(&entry, 0, sizeof entry);
    forgot = true;
  }
  if (!forgot) return;
  int kept = 0;
  for (int i = 0; i < number_of_total_adapters && i < KIV_HBA_MAX_ADAPTERS; ++i)
    if (adaptertable[i].libraryIndex < first) adaptertable[kept++] = adaptertable[i];
  for (int i = kept; i < number_of_total_adapters && i < KIV_HBA_MAX_ADAPTERS; ++i)
    std::memset(&adaptertable[i], 0, sizeof adaptertable[i]);
  if (number_of_total_adapters > kept) number_of_total_adapters = kept;
}

// The entry of an adapter handle that checks, or null with the status to return.
kivHbaLibraryEntry* routed(HBA_HANDLE handle, HBA_UINT32& vendorHandle, HBA_STATUS& status) {
  HBA_UINT32 index = 0;
  status = HBA_CheckLibrary(handle, &index, &vendorHandle);
  return status == HBA_STATUS_OK ? &librarytable[index] : nullptr;
}

// Calls the entry point `member` of the handle's library with the vendor handle and `args`: its
// status, or OK for an entry point that returns none or that the library does not have. `what`
// names the call while it runs (a stop that gives up on the thread says so).
template <typename Member, typename... Args>
HBA_STATUS callVendor(const char* what, HBA_HANDLE handle, Member member, Args... args) {
  HBA_UINT32 vendorHandle = 0;
  HBA_STATUS status = HBA_STATUS_OK;
  kivHbaLibraryEntry* entry = routed(handle, vendorHandle, status);
  if (entry == nullptr) return status;
  auto function = entry->functionTable.*member;
  if (function == nullptr) return HBA_STATUS_OK;
  const kivVendorCall call(what);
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
    // The path runs to the first blank, TAB or carriage return; the rest of the line (a comment,
    // say) is not read. A path is refused rather than cut at a character outside its alphabet: a
    // cut path names another file.
    size_t end = start;
    while (end < chunk.size() && !endsPath(chunk[end])) ++end;
    const std::string path = chunk.substr(start, end - start);
    bool foreign = false;
    for (char c : path) foreign = foreign || !inPathAlphabet(c);
    if (path.empty()) {
      line.refusal = "an empty path";
    } else if (foreign) {
      line.refusal = "a character outside the path alphabet";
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

void forgetLoggedRefusals() {
  loggedRefusals.clear();
  kivDl::forgetRefusedEntries();
  loggedLibraryLimit = false;
  loggedAdapterLimit = false;
}

}  // namespace kivhba

extern "C" {

HBA_UINT32 HBA_GetVersion(void) { return 1; }

HBA_STATUS HBA_LoadLibrary(void) {
  // Vendor code runs in here: the libraries' constructors, registration, version and load calls.
  const kivVendorCall call("HBA_LoadLibrary");
  const std::string confPath = kivpath::rooted(kivpath::kHbaConf);
  // The list decides what code runs in this process: it is opened and judged as a library is. One
  // that cannot be opened is no list, as it always was; one that others could change is refused.
  Checked conf = openChecked(confPath);
  if (!conf.fd.valid()) {
    if (conf.untrusted) refuseOnce(confPath, "the library list is " + conf.refusal);
    return HBA_STATUS_ERROR;
  }
  accepted(confPath);
  std::string text;
  if (!kivfile::readable(kivfile::readAll(conf.fd.get(), text, kConfReadLimit)))
    return HBA_STATUS_ERROR;

  const kivhba::Conf lines = kivhba::parseConf(text);
  for (size_t index = 0; index < lines.libraries.size(); ++index)
    loadOne(index, lines.libraries[index]);
  forgetFrom(lines.libraries.size());
  if (lines.beyondTable > 0 && !loggedLibraryLimit) {
    loggedLibraryLimit = true;
    KIV_LOG_WARNING(kTag, "hba.conf lists more than %d libraries; %zu of them are not loaded.",
                    KIV_HBA_MAX_LIBRARIES, lines.beyondTable);
  }
  return HBA_STATUS_OK;
}

HBA_STATUS HBA_FreeLibrary(void) {
  const kivVendorCall call("HBA_FreeLibrary");
  HBA_STATUS last = HBA_STATUS_OK;
  for (size_t index = 0; index < KIV_HBA_MAX_LIBRARIES; ++index) {
    kivHbaLibraryEntry& entry = librarytable[index];
    if (entry.status != KIV_HBA_LIBRARY_LOADED) continue;
    if (entry.functionTable.FreeLibraryHandler != nullptr)
      last = entry.functionTable.FreeLibraryHandler();
    closeEntry(index);
    entry.status = KIV_HBA_LIBRARY_REJECTED;
  }
  return last;
}

HBA_UINT32 HBA_GetNumberOfAdapters(void) {
  const kivVendorCall call("HBA_GetNumberOfAdapters");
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
  const kivVendorCall call("HBA_OpenAdapter");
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
  return callVendor(__func__, handle, &HBA_ENTRYPOINTS::CloseAdapterHandler);
}

HBA_STATUS HBA_GetAdapterAttributes(HBA_HANDLE handle, HBA_ADAPTERATTRIBUTES* attributes) {
  return callVendor(__func__, handle, &HBA_ENTRYPOINTS::GetAdapterAttributesHandler, attributes);
}

HBA_STATUS HBA_GetAdapterPortAttributes(HBA_HANDLE handle, HBA_UINT32 portIndex,
                                        HBA_PORTATTRIBUTES* attributes) {
  return callVendor(__func__, handle, &HBA_ENTRYPOINTS::GetAdapterPortAttributesHandler, portIndex,
                    attributes);
}

HBA_STATUS HBA_GetPortStatistics(HBA_HANDLE handle, HBA_UINT32 portIndex,
                                 HBA_PORTSTATISTICS* statistics) {
  return callVendor(__func__, handle, &HBA_ENTRYPOINTS::GetPortStatisticsHandler, portIndex, statistics);
}

HBA_STATUS HBA_GetDiscoveredPortAttributes(HBA_HANDLE handle, HBA_UINT32 portIndex,
                                           HBA_UINT32 discoveredPortIndex,
                                           HBA_PORTATTRIBUTES* attributes) {
  return callVendor(__func__, handle, &HBA_ENTRYPOINTS::GetDiscoveredPortAttributesHandler, portIndex,
                    discoveredPortIndex, attributes);
}

HBA_STATUS HBA_GetPortAttributesByWWN(HBA_HANDLE handle, HBA_WWN portWWN,
                                      HBA_PORTATTRIBUTES* attributes) {
  return callVendor(__func__, handle, &HBA_ENTRYPOINTS::GetPortAttributesByWWNHandler, portWWN, attributes);
}

HBA_STATUS HBA_SendCTPassThru(HBA_HANDLE handle, void* request, HBA_UINT32 requestSize,
                              void* response, HBA_UINT32 responseSize) {
  return callVendor(__func__, handle, &HBA_ENTRYPOINTS::SendCTPassThruHandler, request, requestSize, response,
                    responseSize);
}

HBA_STATUS HBA_RefreshInformation(HBA_HANDLE handle) {
  return callVendor(__func__, handle, &HBA_ENTRYPOINTS::RefreshInformationHandler);
}

HBA_STATUS HBA_ResetStatistics(HBA_HANDLE handle, HBA_UINT32 portIndex) {
  return callVendor(__func__, handle, &HBA_ENTRYPOINTS::ResetStatisticsHandler, portIndex);
}

HBA_STATUS HBA_GetFcpTargetMapping(HBA_HANDLE handle, HBA_FCPTARGETMAPPING* mapping) {
  return callVendor(__func__, handle, &HBA_ENTRYPOINTS::GetFcpTargetMappingHandler, mapping);
}

HBA_STATUS HBA_GetFcpPersistentBinding(HBA_HANDLE handle, HBA_FCPBINDING* binding) {
  return callVendor(__func__, handle, &HBA_ENTRYPOINTS::GetFcpPersistentBindingHandler, binding);
}

HBA_STATUS HBA_GetEventBuffer(HBA_HANDLE handle, HBA_EVENTINFO* events, HBA_UINT32* count) {
  return callVendor(__func__, handle, &HBA_ENTRYPOINTS::GetEventBufferHandler, events, count);
}

HBA_STATUS HBA_SetRNIDMgmtInfo(HBA_HANDLE handle, HBA_MGMTINFO* info) {
  return callVendor(__func__, handle, &HBA_ENTRYPOINTS::SetRNIDMgmtInfoHandler, info);
}

HBA_STATUS HBA_GetRNIDMgmtInfo(HBA_HANDLE handle, HBA_MGMTINFO* info) {
  return callVendor(__func__, handle, &HBA_ENTRYPOINTS::GetRNIDMgmtInfoHandler, info);
}

HBA_STATUS HBA_SendRNID(HBA_HANDLE handle, HBA_WWN wwn, HBA_WWNTYPE wwnType, void* response,
                        HBA_UINT32* responseSize) {
  return callVendor(__func__, handle, &HBA_ENTRYPOINTS::SendRNIDHandler, wwn, wwnType, response,
                    responseSize);
}

HBA_STATUS HBA_SendScsiInquiry(HBA_HANDLE handle, HBA_WWN portWWN, HBA_UINT64 fcLUN,
                               HBA_UINT8 evpd, HBA_UINT32 pageCode, void* response,
                               HBA_UINT32 responseSize, void* sense, HBA_UINT32 senseSize) {
  return callVendor(__func__, handle, &HBA_ENTRYPOINTS::ScsiInquiryHandler, portWWN, fcLUN, evpd, pageCode,
                    response, responseSize, sense, senseSize);
}

HBA_STATUS HBA_SendReportLUNs(HBA_HANDLE handle, HBA_WWN portWWN, void* response,
                              HBA_UINT32 responseSize, void* sense, HBA_UINT32 senseSize) {
  return callVendor(__func__, handle, &HBA_ENTRYPOINTS::ReportLUNsHandler, portWWN, response, responseSize,
                    sense, senseSize);
}

HBA_STATUS HBA_SendReadCapacity(HBA_HANDLE handle, HBA_WWN portWWN, HBA_UINT64 fcLUN,
                                void* response, HBA_UINT32 responseSize, void* sense,
                                HBA_UINT32 senseSize) {
  return callVendor(__func__, handle, &HBA_ENTRYPOINTS::ReadCapacityHandler, portWWN, fcLUN, response,
                    responseSize, sense, senseSize);
}

}  // extern "C"
