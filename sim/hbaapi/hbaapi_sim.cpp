// Stand-in vendor HBA API library (libkivhbaapi.so): exports HBA_RegisterLibrary and fills every
// entry point of the table (version, load, free, adapter count and names, open, close, adapter and
// port attributes from a fixture file under the scratch root that is read again at every call; the
// pass-through functions record each argument and answer a status of the fixture) with the records
// of adapters/kivHbaApi.h. The fixture and call-log formats are described in sim/README.md.
//
// Its own functions carry the standard's names (as a vendor's often do), which libkiv exports too.
// The usual build keeps them inside the library (hidden, and a version script that exports
// HBA_RegisterLibrary alone); the ordinary build (libkivhbaordinary.so) exports them all, as a
// vendor library built without care does, and relies on the loader to bind them inside it.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kivHbaApi.h"
#include "kivPath.h"
#include "simFixture.h"

// C linkage keeps the name unmangled, so a loader can look it up as it is written; the attribute
// overrides a build that hides symbols by default.
#define HBAAPI_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// ---- Where this copy of the library keeps its files ----

std::string baseName();

// The file this library was mapped from. The loader loads a descriptor (/proc/self/fd/N, the name
// the dynamic linker keeps), so the mapping's own path is taken from /proc/self/maps.
std::string ownPath() {
  Dl_info info;
  std::string path;
  // baseName has internal linkage, so its address lies in this copy of the library even when
  // several copies are loaded.
  if (dladdr(reinterpret_cast<void*>(&baseName), &info) != 0 && info.dli_fname != nullptr)
    path = info.dli_fname;
  // A name outside /proc/ is taken as the real path. When dladdr fails the path is empty, and
  // baseName falls back to its default name.
  if (path.compare(0, 6, "/proc/") != 0) return path;
  const auto self = reinterpret_cast<uintptr_t>(&baseName);
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    unsigned long long start = 0, end = 0;
    int pathAt = 0;
    // A line reads "start-end perms offset device inode path". The skipped fields and %n do not
    // count, so a full scan returns 2, and pathAt stays 0 when the scan stops before the path. The
    // end address is exclusive, hence self >= end.
    if (std::sscanf(line.c_str(), "%llx-%llx %*s %*s %*s %*s %n", &start, &end, &pathAt) < 2 ||
        pathAt == 0 || self < start || self >= end)
      continue;
    std::string mapped = line.substr(static_cast<size_t>(pathAt));
    // The kernel adds this suffix once the mapped file has been unlinked; without removing it the
    // suffix would stay in the path this returns.
    const std::string deleted = " (deleted)";
    if (mapped.size() > deleted.size() &&
        mapped.compare(mapped.size() - deleted.size(), deleted.size(), deleted) == 0)
      mapped.resize(mapped.size() - deleted.size());
    return mapped;
  }
  // No mapping with a path covers the address, so the /proc name is the best answer left.
  return path;
}

// The file name of this library without ".so..." ("libkivhbaapi"): a copy under another name
// reads its own fixture, so a test can list several "vendors".
std::string baseName() {
  // Worked out once for each loaded copy, as the initializer of a local static.
  // "/opt/x/libkivhbaapi.so.2" gives "libkivhbaapi": the directory goes first, then everything
  // from the first ".so" on.
  static const std::string name = [] {
    const std::string path = ownPath();
    size_t slash = path.rfind('/');
    std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t so = file.find(".so");
    if (so != std::string::npos) file.resize(so);
    return file.empty() ? std::string("libkivhbaapi") : file;
  }();
  return name;
}

std::string simDir() { return kivpath::rooted("/sim/hbaapi"); }
std::string fixturePath() { return simDir() + "/" + baseName() + ".txt"; }
std::string logPath() { return simDir() + "/" + baseName() + ".log"; }

// Copied from the fixture's record-calls by loadFixture and read by record, which has no fixture
// at hand. It is a plain bool, so both must run with gLock held.
bool gRecordCalls = true;

// One line of the call log, written with a single append.
void record(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Call it with gLock held. The format attribute on the declaration lets the compiler check the
// arguments against the format, which matters because handles, sizes and pointers are mixed in
// these lines.
void record(const char* format, ...) {
  if (!gRecordCalls) return;
  va_list args;
  va_start(args, format);
  kivsim::appendLine(simDir(), logPath(), format, args);
  va_end(args);
}

// ---- Fixture ----

struct Port {
  // The port line's node key is optional: parseFixtureLine presets this field from the adapter
  // above before it reads the line.
  HBA_WWN node = {};
  HBA_WWN wwn = {};
  HBA_UINT32 fcId = 0;
  HBA_UINT32 type = 5;  // N_Port
  HBA_UINT32 state = HBA_PORTSTATE_ONLINE;
  HBA_UINT32 speed = 0;
  std::string symbolic, osDevice;
  // Any value but HBA_STATUS_OK is answered by HBA_GetAdapterPortAttributes as it stands, and the
  // caller's record is then left unwritten.
  HBA_STATUS attributes = HBA_STATUS_OK;
};

// One adapter line together with the port lines that follow it. The initial values stand for the
// keys that the line leaves out; only the name is required.
struct Adapter {
  std::string name;
  long handle = -1;  // -1: its index plus one
  // Makes HBA_OpenAdapter answer 0 for this adapter, although it is still counted and its name can
  // still be read.
  bool openFails = false;
  // Answered by HBA_GetAdapterName, which fills in the name whatever this status is.
  HBA_STATUS nameStatus = HBA_STATUS_OK;
  HBA_STATUS attributes = HBA_STATUS_OK;
  // Between 0 and 60000. HBA_GetAdapterAttributes sleeps this long after it has released gLock, so
  // other calls go on meanwhile.
  long delayMs = 0;
  std::string manufacturer, serial, model, description, symbolic, hardware, driver, rom, firmware,
      driverName;
  HBA_WWN node = {};
  HBA_UINT32 vendorId = 0;
  long ports = -1;  // NumberOfPorts reported; -1: the number of port lines
  std::vector<Port> portList;
};

// The initial values describe a working library: with an empty fixture text, registration and load
// succeed, the version is 1, the table is full and there are no adapters.
struct Fixture {
  HBA_UINT32 version = 1;
  HBA_STATUS load = HBA_STATUS_OK;
  HBA_STATUS registration = HBA_STATUS_OK;
  HBA_STATUS freeStatus = HBA_STATUS_OK;
  HBA_STATUS passThru = HBA_STATUS_OK;  // what the pass-through functions answer on an open handle
  bool recordCalls = true;
  std::set<std::string> missing;  // entry points left out of the table
  std::set<std::string> loaders;  // entry points handed over as libkiv's function of the name
  std::vector<Adapter> adapters;
  std::string error;  // the file does not parse: no adapters, and the load fails
};

using kivsim::Field;
using kivsim::parseNumber;

// The record's word and its key=value fields.
bool splitLine(const std::string& line, std::string& word, std::vector<Field>& fields,
               std::string& error) {
  // Expects word and fields to be empty on entry, since it appends to fields and uses both to tell
  // whether a bare word may still come.
  size_t pos = 0;
  Field item;
  for (kivsim::Item kind; (kind = kivsim::nextItem(line, pos, item, error)) != kivsim::Item::End;) {
    if (kind == kivsim::Item::Bad) return false;
    if (kind == kivsim::Item::Field) {
      // A field may come before any word. The word then stays empty, and parseFixtureLine refuses
      // the line as an unknown record.
      fields.push_back(item);
    } else if (!word.empty() || !fields.empty()) {
      // The word is accepted only as the first item: "adapter name=a" passes, while "name=a
      // adapter" and "adapter port" both end here.
      error = "unexpected word '" + item.key + "'";
      return false;
    } else {
      word = item.key;
    }
  }
  return true;
}

// Accepts 0 to 0xFFFFFFFF, so "-1" and "0x100000000" are refused. On failure out keeps its value,
// which leaves the default in place.
bool parseU32(const std::string& text, HBA_UINT32& out) {
  long long value = 0;
  if (!parseNumber(text, 0, 0xFFFFFFFFLL, value)) return false;
  out = static_cast<HBA_UINT32>(value);
  return true;
}

// "20:00:f4:e9:d4:58:dd:b6"
bool parseWwn(const std::string& text, HBA_WWN& out) {
  // Catches text after the eighth byte: with something left over sscanf returns 9, with too few
  // bytes less than 8, and just a full match returns 8. The bytes are copied to out only after
  // that check, so a malformed name changes nothing.
  unsigned b[8];
  char tail;
  if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3],
                  &b[4], &b[5], &b[6], &b[7], &tail) != 8)
    return false;
  for (int i = 0; i < 8; ++i) out.wwn[i] = static_cast<HBA_UINT8>(b[i]);
  return true;
}

// Tries the names first and then a plain number, so a fixture can also report a state that none of
// the names gives.
bool parsePortState(const std::string& text, HBA_UINT32& out) {
  static const struct {
    const char* name;
    HBA_UINT32 state;
  } kStates[] = {{"unknown", HBA_PORTSTATE_UNKNOWN},     {"online", HBA_PORTSTATE_ONLINE},
                 {"offline", HBA_PORTSTATE_OFFLINE},     {"bypassed", HBA_PORTSTATE_BYPASSED},
                 {"diagnostics", HBA_PORTSTATE_DIAGNOSTICS}, {"linkdown", HBA_PORTSTATE_LINKDOWN},
                 {"error", HBA_PORTSTATE_ERROR},         {"loopback", HBA_PORTSTATE_LOOPBACK}};
  for (const auto& s : kStates)
    if (text == s.name) {
      out = s.state;
      return true;
    }
  return parseU32(text, out);
}

// The table's entry points, in its order, by the standard's names less "HBA_".
const char* const kEntryNames[] = {
    "GetVersion",          "LoadLibrary",
    "FreeLibrary",         "GetNumberOfAdapters",
    "GetAdapterName",      "OpenAdapter",
    "CloseAdapter",        "GetAdapterAttributes",
    "GetAdapterPortAttributes", "GetPortStatistics",
    "GetDiscoveredPortAttributes", "GetPortAttributesByWWN",
    "SendCTPassThru",      "RefreshInformation",
    "ResetStatistics",     "GetFcpTargetMapping",
    "GetFcpPersistentBinding", "GetEventBuffer",
    "SetRNIDMgmtInfo",     "GetRNIDMgmtInfo",
    "SendRNID",            "SendScsiInquiry",
    "SendReportLUNs",      "SendReadCapacity",
};
// Compares the number of names with the number of pointers in the table: 24 names of 8-byte
// pointers need a structure of 192 bytes. It cannot see the order, which has to be kept by hand
// because HBA_RegisterLibrary uses name i for slot i.
static_assert(sizeof(kEntryNames) / sizeof(kEntryNames[0]) * sizeof(void*) ==
                  sizeof(HBA_ENTRYPOINTS),
              "one name per entry point");

// A comma-separated list of entry point names.
bool parseEntryNames(const std::string& list, std::set<std::string>& names) {
  size_t pos = 0;
  // The bound is <=, so that the empty item after a trailing comma is looked at too: in
  // "GetVersion," pos becomes 11, the size of the text, the name is empty and the list is refused.
  // An empty list fails in the same way.
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    // Without a further comma the length is npos, and substr then takes the rest of the list.
    const size_t length = comma == std::string::npos ? std::string::npos : comma - pos;
    const std::string name = list.substr(pos, length);
    if (std::find_if(std::begin(kEntryNames), std::end(kEntryNames),
                     [&](const char* n) { return name == n; }) == std::end(kEntryNames))
      return false;
    // Names accepted before a bad one stay in the set; the caller then refuses the whole line.
    names.insert(name);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return true;
}

// Writes straight into the fixture, so several library lines build on each other: for a repeated
// key the last value counts, while the no-entry and loader-entry lists add up. An unknown key is
// an error, so a misspelt one cannot go unnoticed.
bool parseLibrary(const std::vector<Field>& fields, Fixture& f, std::string& error) {
  for (const Field& field : fields) {
    bool ok = true;
    if (field.key == "version") {
      ok = parseU32(field.value, f.version);
    } else if (field.key == "load") {
      ok = parseU32(field.value, f.load);
    } else if (field.key == "register") {
      ok = parseU32(field.value, f.registration);
    } else if (field.key == "free") {
      ok = parseU32(field.value, f.freeStatus);
    } else if (field.key == "record-calls") {
      ok = field.value == "0" || field.value == "1";
      // The text is compared rather than parsed as a number, so "01" or "0x1" is refused.
      f.recordCalls = field.value == "1";
    } else if (field.key == "pass-status") {
      ok = parseU32(field.value, f.passThru);
    } else if (field.key == "no-entry") {
      ok = parseEntryNames(field.value, f.missing);
    } else if (field.key == "loader-entry") {
      ok = parseEntryNames(field.value, f.loaders);
    } else {
      error = "unknown library key " + field.key;
      return false;
    }
    if (!ok) {
      error = "bad value for " + field.key;
      return false;
    }
  }
  return true;
}

// Fills the adapter given by the caller, which adds it to the fixture only on success. A repeated
// key replaces the earlier value.
bool parseAdapter(const std::vector<Field>& fields, Adapter& a, std::string& error) {
  for (const Field& field : fields) {
    const std::string& k = field.key;
    const std::string& v = field.value;
    bool ok = true;
    long long n = 0;
    // In the number branches below, && stores the value only after it has parsed, and the comma
    // operator then yields true, so handle=0 or ports=0 counts as good although the stored value
    // is 0. As their range starts at 0, a fixture cannot write the -1 that marks a value as not
    // given.
    if (k == "name") a.name = v;
    else if (k == "handle") ok = parseNumber(v, 0, 0xFFFFFFFFLL, n) && ((a.handle = static_cast<long>(n)), true);
    else if (k == "open") ok = (v == "ok" || v == "fail") && ((a.openFails = v == "fail"), true);
    else if (k == "name-status") ok = parseU32(v, a.nameStatus);
    else if (k == "attributes") ok = parseU32(v, a.attributes);
    else if (k == "delay-ms") ok = parseNumber(v, 0, 60000, n) && ((a.delayMs = static_cast<long>(n)), true);
    else if (k == "manufacturer") a.manufacturer = v;
    else if (k == "serial") a.serial = v;
    else if (k == "model") a.model = v;
    else if (k == "description") a.description = v;
    else if (k == "symbolic") a.symbolic = v;
    else if (k == "hardware") a.hardware = v;
    else if (k == "driver") a.driver = v;
    else if (k == "rom") a.rom = v;
    else if (k == "firmware") a.firmware = v;
    else if (k == "driver-name") a.driverName = v;
    else if (k == "node") ok = parseWwn(v, a.node);
    else if (k == "vendor-id") ok = parseU32(v, a.vendorId);
    else if (k == "ports") ok = parseNumber(v, 0, 0xFFFFFFFFLL, n) && ((a.ports = static_cast<long>(n)), true);
    else {
      error = "unknown adapter key " + k;
      return false;
    }
    if (!ok) {
      error = "bad value for " + k;
      return false;
    }
  }
  // Checked after all fields, so the order of keys does not matter. HBA_OpenAdapter finds adapters
  // by name; name="" is refused like a line without the key.
  if (a.name.empty()) {
    error = "an adapter needs a name";
    return false;
  }
  return true;
}

// No key is required: a bare "port" line gives an online port with an all-zero port name and the
// adapter's node name.
bool parsePort(const std::vector<Field>& fields, Port& p, std::string& error) {
  for (const Field& field : fields) {
    const std::string& k = field.key;
    const std::string& v = field.value;
    bool ok = true;
    if (k == "wwn") ok = parseWwn(v, p.wwn);
    else if (k == "node") ok = parseWwn(v, p.node);
    else if (k == "state") ok = parsePortState(v, p.state);
    else if (k == "attributes") ok = parseU32(v, p.attributes);
    else if (k == "fcid") ok = parseU32(v, p.fcId);
    else if (k == "type") ok = parseU32(v, p.type);
    else if (k == "speed") ok = parseU32(v, p.speed);
    else if (k == "symbolic") p.symbolic = v;
    else if (k == "os-device") p.osDevice = v;
    else {
      error = "unknown port key " + k;
      return false;
    }
    if (!ok) {
      error = "bad value for " + k;
      return false;
    }
  }
  return true;
}

// Adds an adapter or a port only when its whole line has parsed, while library fields take effect
// one by one. An empty word, from a line that holds just fields, falls through to the unknown
// record error.
bool parseFixtureLine(const std::string& line, Fixture& f, std::string& error) {
  std::string word;
  std::vector<Field> fields;
  if (!splitLine(line, word, fields, error)) return false;
  if (word == "library") return parseLibrary(fields, f, error);
  if (word == "adapter") {
    Adapter a;
    if (!parseAdapter(fields, a, error)) return false;
    f.adapters.push_back(a);
    return true;
  }
  if (word == "port") {
    // A port belongs to the nearest adapter line above it, so the order of lines in the fixture
    // carries meaning.
    if (f.adapters.empty()) {
      error = "a port line before any adapter";
      return false;
    }
    Port p;
    // Set before the fields are read, so that a node key on the port line can override it. The
    // adapter line has been read in full by now.
    p.node = f.adapters.back().node;
    if (!parsePort(fields, p, error)) return false;
    f.adapters.back().portList.push_back(p);
    return true;
  }
  error = "unknown record '" + word + "'";
  return false;
}

// Guards the parsed fixture, the open handles and gRecordCalls. It is not recursive: loadFixture,
// adapterOf, openHandles and record expect the caller to hold it, whereas passThrough takes it
// itself and must be called without it.
std::mutex gLock;

// The fixture as the file stands now (parsed again when its text changed). A missing file is a
// library without adapters.
std::shared_ptr<const Fixture> loadFixture() {
  // Expects gLock to be held, as the two statics below are shared by all calls.
  std::string text;
  kivsim::readText(fixturePath(), text);
  // Plain statics, not leaked ones: the loader unloads this library, and what it leaves would be
  // unreachable from then on.
  static std::string parsedText;
  static std::shared_ptr<const Fixture> parsed;
  // The texts are compared, not file times, so an edit made right after the last read is still
  // noticed. The test of parsed is needed at the first call, when an empty text would equal the
  // still empty parsedText.
  if (parsed && parsedText == text) return parsed;
  // A new object is filled instead of the old one, so a caller that still holds the earlier
  // fixture keeps valid data.
  auto fixture = std::make_shared<Fixture>();
  auto parseLine = [&](const std::string& line, std::string& error) {
    return parseFixtureLine(line, *fixture, error);
  };
  // Adapters from the lines before the bad one are dropped, so no caller sees half a list. The
  // library settings read up to there stay in force.
  if (!kivsim::parseLines(text, parseLine, fixture->error)) fixture->adapters.clear();
  // Has to come before the record below, so that the new file's own setting decides whether its
  // error is logged.
  gRecordCalls = fixture->recordCalls;
  // Logged once for each change of the text, since an unchanged text returns from the cache above.
  if (!fixture->error.empty()) record("fixture-error %s", fixture->error.c_str());
  parsedText = text;
  parsed = fixture;
  return fixture;
}

// Without a handle key, index 0 gives 1 and index 1 gives 2, which keeps 0 free for "not opened".
// The number follows from the fixture and not from the opening, so an adapter opened twice has the
// same handle both times.
HBA_HANDLE handleOf(const Fixture& f, size_t index) {
  const Adapter& a = f.adapters[index];
  return a.handle >= 0 ? static_cast<HBA_HANDLE>(a.handle) : static_cast<HBA_HANDLE>(index + 1);
}

// Vendor handles open now; an adapter call on any other handle is refused.
std::multiset<HBA_HANDLE>& openHandles() {
  // A multiset because repeated openings share one handle: two opens put it in twice, and it stays
  // usable until both are closed.
  static std::multiset<HBA_HANDLE> handles;
  return handles;
}

// Needs gLock. The handle must be open and must also belong to an adapter of the current fixture,
// so an adapter taken out of the file while open is no longer found. The pointer leads into f, and
// callers keep their shared pointer as long as they use it. If two adapters share a handle, the
// first is returned.
const Adapter* adapterOf(const Fixture& f, HBA_HANDLE handle) {
  if (openHandles().count(handle) == 0) return nullptr;
  for (size_t i = 0; i < f.adapters.size(); ++i)
    if (handleOf(f, i) == handle) return &f.adapters[i];
  return nullptr;
}

// A text into its fixed field: NUL-terminated when it fits, otherwise the field's size of bytes
// without a NUL, as a careless vendor would leave it.
void putText(char* field, size_t size, const std::string& text) {
  // Clearing first ends a short text and wipes older content: "ABC" in a field of 64 leaves 61
  // zero bytes. Copying by size and not up to a NUL lets a \x00 escape and the bytes after it
  // reach the caller.
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

std::string wwnText(const HBA_WWN& w) {
  // Eight pairs of digits and seven colons make 23 characters, plus the NUL.
  char text[24];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x", w.wwn[0], w.wwn[1],
                w.wwn[2], w.wwn[3], w.wwn[4], w.wwn[5], w.wwn[6], w.wwn[7]);
  return text;
}

}  // namespace

// ---- The vendor's entry points (internal to this library) ----

extern "C" {

HBA_UINT32 HBA_GetVersion(void) {
  std::lock_guard<std::mutex> guard(gLock);
  // A fixture that does not parse still answers a version here; its error shows in the status of
  // HBA_LoadLibrary.
  HBA_UINT32 version = loadFixture()->version;
  record("GetVersion -> %u", version);
  return version;
}

HBA_STATUS HBA_LoadLibrary(void) {
  std::lock_guard<std::mutex> guard(gLock);
  auto f = loadFixture();
  // A parse error outranks the load key, so a broken fixture cannot pass for a library that merely
  // has no adapters.
  HBA_STATUS status = f->error.empty() ? f->load : HBA_STATUS_ERROR;
  record("LoadLibrary -> %u", status);
  return status;
}

HBA_STATUS HBA_FreeLibrary(void) {
  std::lock_guard<std::mutex> guard(gLock);
  // Changes no state: handles that are still open stay in openHandles and keep working.
  HBA_STATUS status = loadFixture()->freeStatus;
  record("FreeLibrary -> %u", status);
  return status;
}

HBA_UINT32 HBA_GetNumberOfAdapters(void) {
  std::lock_guard<std::mutex> guard(gLock);
  // Counted anew from the file, so the number can differ between two calls when the fixture is
  // edited; it is 0 when the text does not parse.
  HBA_UINT32 n = static_cast<HBA_UINT32>(loadFixture()->adapters.size());
  record("GetNumberOfAdapters -> %u", n);
  return n;
}

HBA_STATUS HBA_GetAdapterName(HBA_UINT32 index, char* name) {
  std::lock_guard<std::mutex> guard(gLock);
  auto f = loadFixture();
  // Checked against the fixture of this call, which may hold fewer adapters than the caller
  // counted earlier.
  if (index >= f->adapters.size()) {
    record("GetAdapterName index=%u -> %u", index, HBA_STATUS_ERROR_ILLEGAL_INDEX);
    return HBA_STATUS_ERROR_ILLEGAL_INDEX;
  }
  const Adapter& a = f->adapters[index];
  // The standard's 256 characters: a longer name fills them without a NUL.
  putText(name, 256, a.name);
  record("GetAdapterName index=%u -> %u", index, a.nameStatus);
  // The name has been written even when this is an error, so a caller that ignores the status
  // still finds a text in its buffer.
  return a.nameStatus;
}

HBA_HANDLE HBA_OpenAdapter(char* name) {
  std::lock_guard<std::mutex> guard(gLock);
  auto f = loadFixture();
  for (size_t i = 0; i < f->adapters.size(); ++i) {
    const Adapter& a = f->adapters[i];
    // Compares the first 255 characters of the adapter's name with the whole name passed in. A
    // 300-character adapter name fills the 256 bytes of HBA_GetAdapterName without a NUL; a caller
    // that ends the text at byte 255 still finds the adapter. A shorter name must be equal in
    // full, so "hba" does not open "hba0".
    if (name == nullptr || a.name.compare(0, 255, name) != 0 || std::strlen(name) > 255) continue;
    // The first adapter of the name decides: a later one with the same name is not tried when this
    // one refuses.
    if (a.openFails) {
      record("OpenAdapter index=%zu -> 0", i);
      return 0;
    }
    HBA_HANDLE handle = handleOf(*f, i);
    // From here on adapterOf accepts the handle, until a matching number of closes has removed it.
    openHandles().insert(handle);
    record("OpenAdapter index=%zu -> %u", i, handle);
    return handle;
  }
  record("OpenAdapter unknown -> 0");
  return 0;
}

void HBA_CloseAdapter(HBA_HANDLE handle) {
  std::lock_guard<std::mutex> guard(gLock);
  auto it = openHandles().find(handle);
  // The function has no result to return, so a close of an unknown handle shows in the log alone.
  if (it == openHandles().end()) {
    record("CloseAdapter handle=%u not-open", handle);
    return;
  }
  // Erasing by iterator takes out one entry; erasing by value would drop every opening of the
  // handle at once. After two opens and one close the log shows open=1.
  openHandles().erase(it);
  record("CloseAdapter handle=%u open=%zu", handle, openHandles().size());
}

HBA_STATUS HBA_GetAdapterAttributes(HBA_HANDLE handle, HBA_ADAPTERATTRIBUTES* out) {
  // Copied out of the fixture inside the locked block, because the adapter must not be used after
  // the lock and the shared pointer are gone.
  long delayMs = 0;
  HBA_STATUS status;
  {
    std::lock_guard<std::mutex> guard(gLock);
    auto f = loadFixture();
    const Adapter* a = adapterOf(*f, handle);
    if (a == nullptr) {
      status = HBA_STATUS_ERROR_INVALID_HANDLE;
    } else {
      // Taken before the status is looked at, so an adapter set to fail is slow as well; an
      // invalid handle answers at once.
      delayMs = a->delayMs;
      status = a->attributes;
      // The caller's record is written only for an OK status; with any other it keeps what it
      // held.
      if (status == HBA_STATUS_OK) {
        std::memset(out, 0, sizeof(*out));
        putText(out->Manufacturer, sizeof out->Manufacturer, a->manufacturer);
        putText(out->SerialNumber, sizeof out->SerialNumber, a->serial);
        putText(out->Model, sizeof out->Model, a->model);
        putText(out->ModelDescription, sizeof out->ModelDescription, a->description);
        out->NodeWWN = a->node;
        putText(out->NodeSymbolicName, sizeof out->NodeSymbolicName, a->symbolic);
        putText(out->HardwareVersion, sizeof out->HardwareVersion, a->hardware);
        putText(out->DriverVersion, sizeof out->DriverVersion, a->driver);
        putText(out->OptionROMVersion, sizeof out->OptionROMVersion, a->rom);
        putText(out->FirmwareVersion, sizeof out->FirmwareVersion, a->firmware);
        out->VendorSpecificID = a->vendorId;
        // The reported number may differ from the port lines: with ports=4 and two port lines the
        // caller is told 4, and HBA_GetAdapterPortAttributes then answers ports 2 and 3 with an
        // illegal index.
        out->NumberOfPorts = a->ports >= 0 ? static_cast<HBA_UINT32>(a->ports)
                                           : static_cast<HBA_UINT32>(a->portList.size());
        putText(out->DriverName, sizeof out->DriverName, a->driverName);
      }
    }
    // Written before the delay, so the line marks the start of a slow call and not its end. The
    // node name is added whenever the adapter was found, even if the status is an error.
    record("GetAdapterAttributes handle=%u -> %u%s%s", handle, status, a ? " node=" : "",
           a ? wwnText(a->node).c_str() : "");
  }
  // A slow adapter: the caller's build takes this long.
  if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  return status;
}

HBA_STATUS HBA_GetAdapterPortAttributes(HBA_HANDLE handle, HBA_UINT32 port,
                                        HBA_PORTATTRIBUTES* out) {
  std::lock_guard<std::mutex> guard(gLock);
  auto f = loadFixture();
  const Adapter* a = adapterOf(*f, handle);
  HBA_STATUS status;
  // The handle is checked before the port number, so a closed handle answers as invalid whatever
  // the port is.
  if (a == nullptr) {
    status = HBA_STATUS_ERROR_INVALID_HANDLE;
  } else if (port >= a->portList.size()) {
    // The limit is the number of port lines, not the number of ports the adapter reports.
    status = HBA_STATUS_ERROR_ILLEGAL_INDEX;
  } else {
    const Port& p = a->portList[port];
    status = p.attributes;
    if (status == HBA_STATUS_OK) {
      std::memset(out, 0, sizeof(*out));
      out->NodeWWN = p.node;
      out->PortWWN = p.wwn;
      out->PortFcId = p.fcId;
      out->PortType = p.type;
      out->PortState = p.state;
      putText(out->PortSymbolicName, sizeof out->PortSymbolicName, p.symbolic);
      putText(out->OSDeviceName, sizeof out->OSDeviceName, p.osDevice);
      out->PortSpeed = p.speed;
      // The fixture has one speed key, and it serves as both the current and the supported speed.
      out->PortSupportedSpeed = p.speed;
      out->PortMaxFrameSize = 2048;
    }
  }
  // All three outcomes come through here, so a refused call is logged in the same form as a
  // successful one.
  record("GetAdapterPortAttributes handle=%u port=%u -> %u", handle, port, status);
  return status;
}

}  // extern "C"

// ---- Pass-through functions: each records its arguments as it received them ----

namespace {

// The status of a pass-through call on `handle`, recorded with its arguments.
HBA_STATUS passThrough(HBA_HANDLE handle, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Shared by the functions below, which differ just in the text they log. They hand over the
// caller's buffers as addresses to print; nothing is read from or written to them, even when the
// status is OK.
HBA_STATUS passThrough(HBA_HANDLE handle, const char* format, ...) {
  std::lock_guard<std::mutex> guard(gLock);
  auto f = loadFixture();
  // The fixture's pass-status applies to an open handle of a known adapter; any other handle is
  // answered as invalid, and the call is recorded either way.
  const HBA_STATUS status =
      adapterOf(*f, handle) != nullptr ? f->passThru : HBA_STATUS_ERROR_INVALID_HANDLE;
  char arguments[512];
  va_list args;
  va_start(args, format);
  // Formatted on its own first, because record takes a format of its own. A long argument text is
  // cut to 511 characters, and the status added afterwards still reaches the log.
  std::vsnprintf(arguments, sizeof arguments, format, args);
  va_end(args);
  record("%s -> %u", arguments, status);
  return status;
}

}  // namespace

extern "C" {

HBA_STATUS HBA_GetPortStatistics(HBA_HANDLE handle, HBA_UINT32 port,
                                 HBA_PORTSTATISTICS* statistics) {
  // The format repeats the function's name, as record adds none. The cast is there because %p
  // expects a void pointer.
  return passThrough(handle, "GetPortStatistics handle=%u port=%u statistics=%p", handle, port,
                     static_cast<void*>(statistics));
}

HBA_STATUS HBA_GetDiscoveredPortAttributes(HBA_HANDLE handle, HBA_UINT32 port,
                                           HBA_UINT32 discovered, HBA_PORTATTRIBUTES* attributes) {
  // The attributes record is not filled in, whatever the status, so a test can check just the
  // arguments and the result.
  return passThrough(handle,
                     "GetDiscoveredPortAttributes handle=%u port=%u discovered=%u attributes=%p",
                     handle, port, discovered, static_cast<void*>(attributes));
}

HBA_STATUS HBA_GetPortAttributesByWWN(HBA_HANDLE handle, HBA_WWN wwn,
                                      HBA_PORTATTRIBUTES* attributes) {
  // The string from wwnText is a temporary that lives until the end of this full expression, so
  // its c_str() stays valid throughout the call.
  return passThrough(handle, "GetPortAttributesByWWN handle=%u wwn=%s attributes=%p", handle,
                     wwnText(wwn).c_str(), static_cast<void*>(attributes));
}

HBA_STATUS HBA_SendCTPassThru(HBA_HANDLE handle, void* request, HBA_UINT32 requestSize,
                              void* response, HBA_UINT32 responseSize) {
  // The two sizes are logged as numbers next to their buffers, which shows whether each size
  // reached its own place in the argument list.
  return passThrough(handle,
                     "SendCTPassThru handle=%u request=%p request-size=%u response=%p "
                     "response-size=%u",
                     handle, request, requestSize, response, responseSize);
}

void HBA_RefreshInformation(HBA_HANDLE handle) {
  // There is no result to give back, so the status of an invalid handle can be seen in the log
  // alone.
  passThrough(handle, "RefreshInformation handle=%u", handle);
}

void HBA_ResetStatistics(HBA_HANDLE handle, HBA_UINT32 port) {
  // As with the refresh, the status is dropped here; no counters exist that could be reset.
  passThrough(handle, "ResetStatistics handle=%u port=%u", handle, port);
}

HBA_STATUS HBA_GetFcpTargetMapping(HBA_HANDLE handle, HBA_FCPTARGETMAPPING* mapping) {
  return passThrough(handle, "GetFcpTargetMapping handle=%u mapping=%p", handle,
                     static_cast<void*>(mapping));
}

HBA_STATUS HBA_GetFcpPersistentBinding(HBA_HANDLE handle, HBA_FCPBINDING* binding) {
  return passThrough(handle, "GetFcpPersistentBinding handle=%u binding=%p", handle,
                     static_cast<void*>(binding));
}

HBA_STATUS HBA_GetEventBuffer(HBA_HANDLE handle, HBA_EVENTINFO* events, HBA_UINT32* count) {
  // The count is logged as an address; the number it points to is neither read nor changed.
  return passThrough(handle, "GetEventBuffer handle=%u events=%p count=%p", handle,
                     static_cast<void*>(events), static_cast<void*>(count));
}

HBA_STATUS HBA_SetRNIDMgmtInfo(HBA_HANDLE handle, HBA_MGMTINFO* info) {
  return passThrough(handle, "SetRNIDMgmtInfo handle=%u info=%p", handle, static_cast<void*>(info));
}

HBA_STATUS HBA_GetRNIDMgmtInfo(HBA_HANDLE handle, HBA_MGMTINFO* info) {
  return passThrough(handle, "GetRNIDMgmtInfo handle=%u info=%p", handle, static_cast<void*>(info));
}

HBA_STATUS HBA_SendRNID(HBA_HANDLE handle, HBA_WWN wwn, HBA_WWNTYPE wwnType, void* response,
                        HBA_UINT32* responseSize) {
  // The response size is a pointer here, so it is printed with %p, unlike the plain sizes of the
  // calls below.
  return passThrough(handle, "SendRNID handle=%u wwn=%s wwn-type=%u response=%p response-size=%p",
                     handle, wwnText(wwn).c_str(), wwnType, response,
                     static_cast<void*>(responseSize));
}

HBA_STATUS HBA_SendScsiInquiry(HBA_HANDLE handle, HBA_WWN wwn, HBA_UINT64 lun, HBA_UINT8 evpd,
                               HBA_UINT32 pageCode, void* response, HBA_UINT32 responseSize,
                               void* sense, HBA_UINT32 senseSize) {
  // The casts make the arguments fit the format: %llx needs an unsigned long long whichever 64-bit
  // type the LUN has, and %u needs an unsigned where evpd is a narrower type. The LUN is logged in
  // hex, so LUN 16 reads 0x10.
  return passThrough(handle,
                     "SendScsiInquiry handle=%u wwn=%s lun=0x%llx evpd=%u page=%u response=%p "
                     "response-size=%u sense=%p sense-size=%u",
                     handle, wwnText(wwn).c_str(), static_cast<unsigned long long>(lun),
                     static_cast<unsigned>(evpd), pageCode, response, responseSize, sense,
                     senseSize);
}

HBA_STATUS HBA_SendReportLUNs(HBA_HANDLE handle, HBA_WWN wwn, void* response,
                              HBA_UINT32 responseSize, void* sense, HBA_UINT32 senseSize) {
  // This call takes no LUN, so its line has no lun entry between the port name and the response.
  return passThrough(handle,
                     "SendReportLUNs handle=%u wwn=%s response=%p response-size=%u sense=%p "
                     "sense-size=%u",
                     handle, wwnText(wwn).c_str(), response, responseSize, sense, senseSize);
}

HBA_STATUS HBA_SendReadCapacity(HBA_HANDLE handle, HBA_WWN wwn, HBA_UINT64 lun, void* response,
                                HBA_UINT32 responseSize, void* sense, HBA_UINT32 senseSize) {
  // Logs the LUN in the same form as the inquiry does, so the lines of both calls can be compared.
  return passThrough(handle,
                     "SendReadCapacity handle=%u wwn=%s lun=0x%llx response=%p response-size=%u "
                     "sense=%p sense-size=%u",
                     handle, wwnText(wwn).c_str(), static_cast<unsigned long long>(lun), response,
                     responseSize, sense, senseSize);
}

}  // extern "C"

namespace {

// libkiv's own function of the standard's name, as a library whose references were bound to
// libkiv's names would hand it over.
void* loaderFunction(const std::string& entry) {
  // RTLD_NOLOAD finds libkiv only when the process has it loaded already and never brings it in.
  // Without it the result is null, and the table slot ends up empty as for a no-entry name.
  void* libkiv = dlopen("libkiv.so", RTLD_LAZY | RTLD_NOLOAD);
  if (libkiv == nullptr) return nullptr;
  void* function = dlsym(libkiv, ("HBA_" + entry).c_str());
  // Gives back the reference that dlopen added. The library was loaded before this call and stays
  // so through the earlier references, so the function's address remains valid.
  dlclose(libkiv);
  return function;
}

}  // namespace

// Fills the table in three steps: the library's own functions in table order, the changes the
// fixture asks for, and one copy into the caller's structure. It opens nothing and does not look
// at the fixture's parse error, which comes out later in HBA_LoadLibrary.
HBAAPI_EXPORT HBA_STATUS HBA_RegisterLibrary(HBA_ENTRYPOINTS* table) {
  std::lock_guard<std::mutex> guard(gLock);
  auto f = loadFixture();
  HBA_STATUS status = f->registration;
  // A refused registration leaves the caller's table untouched. A null table is skipped, yet the
  // fixture's status is still returned.
  if (status == HBA_STATUS_OK && table != nullptr) {
    // Held as void pointers because the signatures differ, so the compiler cannot notice two
    // swapped entries. The order must match both kEntryNames and HBA_ENTRYPOINTS.
    void* const own[] = {
        reinterpret_cast<void*>(&HBA_GetVersion),
        reinterpret_cast<void*>(&HBA_LoadLibrary),
        reinterpret_cast<void*>(&HBA_FreeLibrary),
        reinterpret_cast<void*>(&HBA_GetNumberOfAdapters),
        reinterpret_cast<void*>(&HBA_GetAdapterName),
        reinterpret_cast<void*>(&HBA_OpenAdapter),
        reinterpret_cast<void*>(&HBA_CloseAdapter),
        reinterpret_cast<void*>(&HBA_GetAdapterAttributes),
        reinterpret_cast<void*>(&HBA_GetAdapterPortAttributes),
        reinterpret_cast<void*>(&HBA_GetPortStatistics),
        reinterpret_cast<void*>(&HBA_GetDiscoveredPortAttributes),
        reinterpret_cast<void*>(&HBA_GetPortAttributesByWWN),
        reinterpret_cast<void*>(&HBA_SendCTPassThru),
        reinterpret_cast<void*>(&HBA_RefreshInformation),
        reinterpret_cast<void*>(&HBA_ResetStatistics),
        reinterpret_cast<void*>(&HBA_GetFcpTargetMapping),
        reinterpret_cast<void*>(&HBA_GetFcpPersistentBinding),
        reinterpret_cast<void*>(&HBA_GetEventBuffer),
        reinterpret_cast<void*>(&HBA_SetRNIDMgmtInfo),
        reinterpret_cast<void*>(&HBA_GetRNIDMgmtInfo),
        reinterpret_cast<void*>(&HBA_SendRNID),
        reinterpret_cast<void*>(&HBA_SendScsiInquiry),
        reinterpret_cast<void*>(&HBA_SendReportLUNs),
        reinterpret_cast<void*>(&HBA_SendReadCapacity)};
    // Guards the memcpy below: with one function too few or too many, the copy would not cover the
    // structure exactly.
    static_assert(sizeof(own) == sizeof(HBA_ENTRYPOINTS), "every entry point");
    void* slots[sizeof(own) / sizeof(own[0])];
    for (size_t i = 0; i < sizeof(own) / sizeof(own[0]); ++i) {
      const std::string name = kEntryNames[i];
      // A name in both lists is left out, as no-entry is tested first. With no-entry=SendRNID,
      // slot 20 becomes null and the other slots keep their places.
      slots[i] = f->missing.count(name) != 0   ? nullptr
                 : f->loaders.count(name) != 0 ? loaderFunction(name)
                                               : own[i];
    }
    // Copies the pointers as raw bytes, which relies on the structure being nothing but function
    // pointers in this order. The caller's table is written in one go, after every slot has been
    // decided.
    std::memcpy(table, slots, sizeof slots);
  }
  // Logged for a refusal as well, so the log shows that the library was asked to register.
  record("RegisterLibrary -> %u", status);
  return status;
}
