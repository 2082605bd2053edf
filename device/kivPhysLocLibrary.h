#pragma once
// What the JQ and WUTA physical-location classes share: loading the maker's library, filling its
// record, and the location getters. The two classes are twins that differ only in the values of
// their kivPhysLocPlatform; each keeps its own instance, lock and entry points.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kivPhysLocInterface.h"
#include "kivPhysLocLog.h"
#include "kivServiceThread.h"
#include "kivUtils.h"

namespace kivphysloc {

// Entry points of the maker's library. The record is the library's own type; we only know the
// bytes we fill, so we hand it a buffer far larger than those.
typedef void (*InitDataFunc)(void* record, int version);
typedef physloc_rtn_t (*EncodeFunc)(void* record, uint64_t* code);

constexpr const char* kInitDataSymbol = "physloc_init_data";
constexpr const char* kEncodeSymbol = "physloc_encode";
constexpr int kInitDataVersion = 2;

// A maker's record may be larger than the bytes we fill (up to offset 13): give it room to spare so
// a larger record in the real library writes into this buffer, not over the caller's stack.
constexpr size_t kRecordCapacity = 4096;
struct alignas(16) Record {
  unsigned char bytes[kRecordCapacity];
};
constexpr size_t kKindOffset = 0;
constexpr size_t kSlotOffset = 13;
static_assert(sizeof(Record) == kRecordCapacity, "record buffer size");
static_assert(kSlotOffset < kRecordCapacity && sizeof(physloc_type_t) == 4, "record layout");

struct Lines {
  int loadFailed, symbolMissing, loaded;
  int partCount, partRange, encodeFailed, encodeOk;
  int slotInvalid, slotInfo, chassisInvalid, chassisSplit;
  int ioInvalid, netInvalid, netSplit, driveInvalid, driveBay, driveSplit;
  int extInvalid, backplaneInvalid, backplaneSplit, backplaneBox;
};

struct Platform {
  const char* libraryName;
  const char* tag;
  size_t parts;            // GeoID parts of the family
  size_t offsets[4];       // record offsets of the parts
  physloc_type_t kindIOSlot, kindNetworkOnBoard, kindDrive, kindExternalDrive, kindBackplane;
  int bayMin, bayMax;
  bool jq;                 // JQ: drive slot is the controller's slot, box numbers checked
  Lines line;
};

// Exactly 12 characters and all four fields of "%04x:%02x:%02x.%x" convert.
inline bool validPciAddress(const std::string& address) {
  if (address.size() != 12) return false;
  unsigned segment, bus, device, function;
  return std::sscanf(address.c_str(), "%04x:%02x:%02x.%x", &segment, &bus, &device, &function) == 4;
}

// Decimal value of the leading digits of a text (0 without any); saturates instead of wrapping.
inline unsigned long leadingDecimal(const std::string& text) {
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 0xFFFFFFFFul) return 0xFFFFFFFFul;
  }
  return value;
}

inline std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ' ';
    out += parts[i];
  }
  return out;
}

// C is kivJQPhysLocInterface or kivWUTAPhysLocInterface; P is its platform.
template <class C>
struct LibraryOps {
  static bool initialize(C& self, const Platform& p) {
    std::lock_guard<std::mutex> guard(C::interfaceLock);
    if (self.libraryLoaded) return true;
    std::string name = self.getPhysLocLibraryName();
    kivDl& library = self.library;
    // Global scope, as the maker's library has always been loaded: nothing of ours looks its names
    // up by default scope, but whether it or a library of its own relies on them being global is
    // the maker's business. Its own references still bind inside it.
    if (!library.openVendor(name, "PL_INTF", RTLD_GLOBAL)) {
      logError(p.tag, p.line.loadFailed, "Failed to load physical location library [%s]: (%s)",
               name.c_str(), library.error().c_str());
      return false;
    }
    const char* symbols[] = {kInitDataSymbol, kEncodeSymbol};
    void* resolved[2] = {nullptr, nullptr};
    for (int i = 0; i < 2; ++i) {
      resolved[i] = library.symbol(symbols[i]);
      if (resolved[i] == nullptr) {
        logError("PL_INTF", p.line.symbolMissing, "Failed to find address of symbol [%s]: (%s)",
                 symbols[i], library.error().c_str());
        library.reset();
        return false;
      }
    }
    self.initDataFunc = reinterpret_cast<InitDataFunc>(resolved[0]);
    self.encodeFunc = reinterpret_cast<EncodeFunc>(resolved[1]);
    logDebug(p.tag, p.line.loaded, "Successfully loaded physical location library.");
    self.libraryLoaded = true;
    return true;
  }

  static void uninitialize(C& self) {
    std::lock_guard<std::mutex> guard(C::interfaceLock);
    if (!self.libraryLoaded) return;
    // No entry point may outlive the library it points into.
    self.initDataFunc = nullptr;
    self.encodeFunc = nullptr;
    self.library.reset();
    self.libraryLoaded = false;
  }

  static std::string encode(const Platform& p, const std::string& address,
                            const std::vector<std::string>& parts, physloc_type_t kind,
                            physloc_rtn_t* status, const std::string& slot) {
    std::string result = KIV_PHYSLOC_NONE;
    if (parts.size() != p.parts) {
      logDebug(p.tag, p.line.partCount,
               "Failed to determine physical location for PCI address [%s]. (%zu, [%s])",
               address.c_str(), parts.size(), joined(parts).c_str());
      if (status) *status = 1;
      return result;
    }
    // Each part has one byte in the record. A part that does not fit would be stored as a different
    // number and encode some other FRU's location, so it is refused.
    unsigned char values[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < p.parts; ++i) {
      unsigned long v = leadingDecimal(parts[i]);
      if (v > 0xFF) {
        logDebug(p.tag, p.line.partRange,
                 "GeoID part [%s] does not fit its record field for PCI address [%s].",
                 parts[i].c_str(), address.c_str());
        if (status) *status = 1;
        return result;
      }
      values[i] = static_cast<unsigned char>(v);
    }
    bool haveSlot = slot != "NA";
    unsigned long slotValue = haveSlot ? leadingDecimal(slot) : 0;
    if (slotValue > 0xFF) {
      logDebug(p.tag, p.line.partRange,
               "GeoID part [%s] does not fit its record field for PCI address [%s].", slot.c_str(),
               address.c_str());
      if (status) *status = 1;
      return result;
    }

    C* instance = C::getInstance();
    InitDataFunc initData;
    EncodeFunc encodeEntry;
    {
      std::lock_guard<std::mutex> guard(C::interfaceLock);
      initData = instance->initDataFunc;
      encodeEntry = instance->encodeFunc;
    }
    if (initData == nullptr || encodeEntry == nullptr) {
      // Only reachable if called without a loaded library; the factory never hands one out.
      if (status) *status = 1;
      return result;
    }

    std::unique_ptr<Record> record(new Record());  // zero-filled, off the caller's stack
    const kivVendorCall call("physical-location library encode");
    initData(record.get(), kInitDataVersion);
    std::memcpy(record->bytes + kKindOffset, &kind, sizeof kind);
    for (size_t i = 0; i < p.parts; ++i) record->bytes[p.offsets[i]] = values[i];
    if (haveSlot) record->bytes[kSlotOffset] = static_cast<unsigned char>(slotValue);

    uint64_t code = 0;
    physloc_rtn_t rc = encodeEntry(record.get(), &code);
    if (rc != 0) {
      if (p.parts == 4)
        logDebug(p.tag, p.line.encodeFailed,
                 "Failed to encode physical location for PCI address [%s]. (%d) [%hhu, %hhu, %hhu, "
                 "%hhu, %s]",
                 address.c_str(), rc, values[0], values[1], values[2], values[3], slot.c_str());
      else
        logDebug(p.tag, p.line.encodeFailed,
                 "Failed to encode physical location for PCI address [%s]. (%d) [%hhu, %hhu, %hhu, "
                 "%s]",
                 address.c_str(), rc, values[0], values[1], values[2], slot.c_str());
      if (status) *status = rc;
      return KIV_PHYSLOC_NONE;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%016" PRIX64, code);
    result = text;
    if (p.parts == 4)
      logDebug(p.tag, p.line.encodeOk, "PCI address [%s]: [%d] - {%s, %s, %s, %s, %s} - PL: [%s]",
               address.c_str(), static_cast<int>(kind), parts[0].c_str(), parts[1].c_str(),
               parts[2].c_str(), parts[3].c_str(), slot.c_str(), result.c_str());
    else
      logDebug(p.tag, p.line.encodeOk, "PCI address [%s]: [%d] - {%s, %s, %s, %s} - PL: [%s]",
               address.c_str(), static_cast<int>(kind), parts[0].c_str(), parts[1].c_str(),
               parts[2].c_str(), slot.c_str(), result.c_str());
    if (status) *status = 0;
    return result;
  }

  static std::string slotForIOSlot(const Platform& p, const std::string& address) {
    if (!validPciAddress(address)) {
      logDebug(p.tag, p.line.slotInvalid, "I/O controller PCI address is invalid. ([%s])",
               address.c_str());
      return "0";
    }
    std::vector<std::string> parts = kivUtils().getGeoIDInfo(address);
    std::string slot = parts.size() == p.parts ? parts.back() : "0";
    logDebug(p.tag, p.line.slotInfo, "PCI address: [%s]; GeoID split size: [%zu]; Slot #: [%s]",
             address.c_str(), parts.size(), slot.c_str());
    return slot;
  }

  static int onBoard(C& self, const std::string& address) {
    std::string slot = self.getPCIeSlotForIOSlot(address);
    if (slot == "0") return -4;
    if (slot == "00") return 2;
    return 3;
  }

  static int sameChassis(const Platform& p, const std::string& a, const std::string& b) {
    if (!validPciAddress(a) || !validPciAddress(b)) {
      logDebug(p.tag, p.line.chassisInvalid,
               "Either or both PCI addresses specified are not valid. ([%s], [%s])", a.c_str(),
               b.c_str());
      return -1;
    }
    kivUtils utils;
    std::vector<std::string> pa = utils.getGeoIDInfo(a);
    std::vector<std::string> pb = utils.getGeoIDInfo(b);
    if (pa.size() != p.parts || pb.size() != p.parts) {
      logDebug(p.tag, p.line.chassisSplit,
               "Split size of either or both GeoIDs are invalid [%zu, %zu], at PCI addresses [%s, "
               "%s], respectively.",
               pa.size(), pb.size(), a.c_str(), b.c_str());
      return -2;
    }
    return pa[0] == pb[0] && pa[1] == pb[1] ? 1 : 0;
  }

  // ---- Codes by device kind ----

  static std::string ioSlot(C& self, const Platform& p, const std::string& address) {
    if (!validPciAddress(address)) {
      logDebug(p.tag, p.line.ioInvalid, "I/O controller PCI address is invalid. ([%s])",
               address.c_str());
      return KIV_PHYSLOC_NONE;
    }
    std::vector<std::string> parts = kivUtils().getGeoIDInfo(address);
    return self.physlocEncode(address, parts, p.kindIOSlot, nullptr, "NA");
  }

  static std::string externalDrive(C& self, const Platform& p, const std::string& address) {
    if (!validPciAddress(address)) {
      logDebug(p.tag, p.line.extInvalid, "Storage controller PCI address is invalid. ([%s])",
               address.c_str());
      return KIV_PHYSLOC_NONE;
    }
    std::vector<std::string> parts = kivUtils().getGeoIDInfo(address);
    return self.physlocEncode(address, parts, p.kindExternalDrive, nullptr, "NA");
  }

  static std::string networkAdapter(C& self, const Platform& p, const std::string& address) {
    if (!validPciAddress(address)) {
      logDebug(p.tag, p.line.netInvalid, "Network controller PCI address is invalid. ([%s])",
               address.c_str());
      return KIV_PHYSLOC_NONE;
    }
    std::vector<std::string> parts = kivUtils().getGeoIDInfo(address);
    if (parts.size() != p.parts) {
      logDebug(p.tag, p.line.netSplit,
               "Unexpected GeoID split size [%zu] at PCI address [%s] for network adapter.",
               parts.size(), address.c_str());
      return KIV_PHYSLOC_NONE;
    }
    if (parts.back() == "00") {
      // A port on the system board: the PCI function tells the ports apart.
      std::string function = address.substr(address.find('.') + 1);
      return self.physlocEncode(address, parts, p.kindNetworkOnBoard, nullptr, function);
    }
    return self.physlocEncode(address, parts, p.kindIOSlot, nullptr, "NA");
  }

  static std::string driveSlot(C& self, const Platform& p, const std::string& address, int bay) {
    if (!validPciAddress(address)) {
      logDebug(p.tag, p.line.driveInvalid, "Storage controller PCI address is invalid. ([%s])",
               address.c_str());
      return KIV_PHYSLOC_NONE;
    }
    if (bay < p.bayMin || bay > p.bayMax) {
      logDebug(p.tag, p.line.driveBay,
               "Invalid internal drive bay # [%d] for physical location encoding at PCI address "
               "[%s].",
               bay, address.c_str());
      return KIV_PHYSLOC_NONE;
    }
    std::vector<std::string> parts = kivUtils().getGeoIDInfo(address);
    if (parts.size() != p.parts) {
      logDebug(p.tag, p.line.driveSplit,
               "Unexpected GeoID split size [%zu] at PCI address [%s] for chassis drive slot.",
               parts.size(), address.c_str());
      return KIV_PHYSLOC_NONE;
    }
    std::string slot;
    if (p.jq) slot = parts.back();  // the controller's slot
    parts.back() = std::to_string(bay);
    return self.physlocEncode(address, parts, p.kindDrive, nullptr, slot);
  }

  static std::string backplane(C& self, const Platform& p, const std::string& address, int box) {
    if (!validPciAddress(address)) {
      logDebug(p.tag, p.line.backplaneInvalid, "Storage controller PCI address is invalid. ([%s])",
               address.c_str());
      return KIV_PHYSLOC_NONE;
    }
    std::vector<std::string> parts = kivUtils().getGeoIDInfo(address);
    if (parts.size() != p.parts) {
      logDebug(p.tag, p.line.backplaneSplit,
               "Unexpected GeoID split size [%zu] at PCI address [%s] for storage backplane.",
               parts.size(), address.c_str());
      return KIV_PHYSLOC_NONE;
    }
    if (!p.jq) return self.physlocEncode(address, parts, p.kindBackplane, nullptr, "NA");
    if (box != 1 && box != 2) {
      logDebug(p.tag, p.line.backplaneBox,
               "Invalid box number [%d] for storage backplane connected to PCI address [%s].", box,
               address.c_str());
      return KIV_PHYSLOC_NONE;
    }
    return self.physlocEncode(address, parts, p.kindBackplane, nullptr, std::to_string(box));
  }
};

}  // namespace kivphysloc
