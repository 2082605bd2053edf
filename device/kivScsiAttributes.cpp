#include "kivScsiAttributes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kivCPtr.h"
#include "kivLogFormat.h"
#include "kivPath.h"
#include "kivScsiCommand.h"
#include "kivScsiPassThru.h"
#include "kivSysfs.h"

using kivscsi::be16;
using kivscsi::kTag;

namespace {

// Paths are at most 254 characters, as the 256-byte buffers of these functions hold them.
constexpr size_t kPathMax = 254;
using PathBuf = char[kPathMax + 2];

// One entry of a class directory: anything else would lead out of it.
bool entryName(const char* name) {
  return name != nullptr && name[0] != '\0' && std::strchr(name, '/') == nullptr &&
         std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

// The system path for `name`; false when the name is refused or the path does not fit the bound
// (a cut path would name another file).
bool systemPath(PathBuf& out, const char* format, const char* name) {
  std::memset(out, 0, sizeof out);
  if (!entryName(name)) return false;
  int n = std::snprintf(out, kPathMax + 1, format, name);
  return n > 0 && static_cast<size_t>(n) <= kPathMax;
}

// Bounded append: false, and the path untouched, when the result would pass the bound.
bool append(PathBuf& path, const char* text) {
  size_t have = std::strlen(path), add = std::strlen(text);
  if (have + add > kPathMax) return false;
  std::memcpy(path + have, text, add + 1);
  return true;
}

std::string rooted(const PathBuf& path) { return kivpath::rooted(path); }

// The alphabetically first entry that `select` keeps, or an empty text.
std::string firstEntry(const PathBuf& dir, int (*select)(const struct dirent*)) {
  struct dirent** list = nullptr;
  const std::string where = rooted(dir);
  int n = ::scandir(where.c_str(), &list, select, alphasort);
  if (n < 0) return std::string();
  kivCArray<struct dirent> entries(list, n);  // frees the list also when it is empty
  return n > 0 ? std::string(entries[0]->d_name) : std::string();
}

char* attributeText(const char* address, const char* format) {
  PathBuf path;
  if (!systemPath(path, format, address)) return nullptr;
  return get_sysfs_str(rooted(path).c_str());
}

bool startsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// True when `relative`, taken relative to /sys, stays inside it (judged on the text: "." and ".."
// components counted, nothing resolved).
bool staysInSys(const std::string& relative) {
  int depth = 0;
  size_t pos = 0;
  while (pos <= relative.size()) {
    size_t slash = relative.find('/', pos);
    if (slash == std::string::npos) slash = relative.size();
    const std::string part = relative.substr(pos, slash - pos);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    pos = slash + 1;
  }
  return true;
}

// INQUIRY data declares its own length: byte 4 counts the bytes after it. A field is read only as
// far as that length reaches (a short reply holds the fields partly or not at all); a copy from
// get_identify_info ends in its NUL exactly there.
size_t inquiryLength(const unsigned char* inquiry) { return inquiry[4] + 5u; }

char* inquiryField(const char* inquiry, size_t offset, int length) {
  if (inquiry == nullptr) return nullptr;
  const unsigned char* data = reinterpret_cast<const unsigned char*>(inquiry);
  const size_t held = inquiryLength(data);
  const unsigned char* f = data + offset;
  size_t begin = 0, end = length > 0 ? static_cast<size_t>(length) : 0;
  if (offset >= held)
    end = 0;
  else if (end > held - offset)
    end = held - offset;
  while (begin < end && f[begin] == 0x20) ++begin;
  // Trailing blanks and NULs both pad a field (b AND DFh is 0 for either).
  while (end > begin && (f[end - 1] & 0xDF) == 0) --end;
  char* out = static_cast<char*>(std::calloc(end - begin + 1, 1));
  if (out != nullptr) std::memcpy(out, f + begin, end - begin);
  return out;
}

}  // namespace

extern "C" {

unsigned int get_DiskType(const char* address) {
  PathBuf path;
  if (!systemPath(path, "/sys/class/scsi_device/%s/device/type", address)) return ~0u;
  return get_sysfs_uint(rooted(path).c_str());
}

char* get_DiskModel(const char* address) {
  return attributeText(address, "/sys/class/scsi_device/%s/device/model");
}

char* get_sas_DiskRev(const char* address) {
  return attributeText(address, "/sys/class/scsi_device/%s/device/rev");
}

char* get_DiskVendor(const char* address) {
  return attributeText(address, "/sys/class/scsi_device/%s/device/vendor");
}

char* get_DiskState(const char* address) {
  return attributeText(address, "/sys/class/scsi_device/%s/device/state");
}

bool is_direct_access_block_device(const char* address) {
  PathBuf path;
  if (!systemPath(path, "/sys/class/scsi_device/%s/device/type", address)) return false;
  // The decimal attribute read as hexadecimal: only "0" gives 0.
  return get_sysfs_shex(rooted(path).c_str()) == 0;
}

int select_block_entry(const struct dirent* entry) {
  return entry != nullptr && (startsWith(entry->d_name, "block:") || startsWith(entry->d_name, "sd"))
             ? 1
             : 0;
}

int select_sg_entry(const struct dirent* entry) {
  return entry != nullptr &&
                 (startsWith(entry->d_name, "sg") || startsWith(entry->d_name, "scsi_generic:"))
             ? 1
             : 0;
}

uint64_t get_BlockSize(const char* address) {
  PathBuf path;
  if (!systemPath(path, "/sys/class/scsi_device/%s/device/block/", address)) return 0;
  std::string entry = firstEntry(path, select_block_entry);
  if (entry.empty()) {
    // The other layout keeps the entries one level further down.
    if (!append(path, "/block/")) return 0;
    entry = firstEntry(path, select_block_entry);
    if (entry.empty()) return 0;
  }
  if (!append(path, entry.c_str()) || !append(path, "/size")) return ~0ull;
  return get_sysfs_ullong(rooted(path).c_str());
}

uint64_t get_PciBlockSize(const char* path) {
  if (path == nullptr) return ~0ull;
  const bool up = startsWith(path, "../");
  const std::string relative = std::string(up ? "devices/" : "devices/../") + path;
  if (!staysInSys(relative)) return ~0ull;
  PathBuf full;
  std::memset(full, 0, sizeof full);
  int n = std::snprintf(full, kPathMax + 1, up ? "/sys/devices/%s/size" : "/sys/devices/../%s/size",
                        path);
  if (n <= 0 || static_cast<size_t>(n) > kPathMax) return ~0ull;
  return get_sysfs_ullong(rooted(full).c_str());
}

char* get_ScsiGeneric(const char* address) {
  PathBuf path;
  if (!systemPath(path, "/sys/class/scsi_device/%s/device/scsi_generic", address)) return nullptr;
  std::string entry = firstEntry(path, select_sg_entry);
  if (entry.empty()) return nullptr;
  return strdup(entry.c_str());
}

char* get_durableName_from_block_vpd_pg83(const char* blockDevice) {
  char* name = static_cast<char*>(std::calloc(33, 1));
  if (name == nullptr) return nullptr;
  PathBuf path;
  if (!systemPath(path, "/sys/block/%s/device/vpd_pg83", blockDevice)) return name;
  uint64_t size = 0;
  kivCPtr<unsigned char> page(
      reinterpret_cast<unsigned char*>(get_sysfs_buf(rooted(path).c_str(), &size)));
  // Bytes 8-23 are taken only when both the copy and the page's own length reach them.
  const unsigned char* b = page.get();
  if (b != nullptr && size >= 24 && b[1] == 0x83 && be16(b + 2) + 4u >= 24) {
    for (int i = 0; i < 16; ++i) std::snprintf(name + 2 * i, 3, "%02X", b[8 + i]);
  }
  return name;
}

char* get_unit_sn_from_sysfs_vpd_pg80(const char* address) {
  PathBuf path;
  uint64_t size = 0;
  kivCPtr<unsigned char> page;
  if (systemPath(path, "/sys/class/scsi_device/%s/device/vpd_pg80", address))
    page.reset(reinterpret_cast<unsigned char*>(get_sysfs_buf(rooted(path).c_str(), &size)));
  if (!page) {
    KIV_LOG_DEBUG(kTag, "Unable to retrieve sysfs VPD page 80.");
    return nullptr;
  }
  const unsigned char* b = page.get();
  if (size > 4 && b[1] == 0x80) {
    char* serial = static_cast<char*>(std::calloc(size - 3, 1));
    if (serial == nullptr) return nullptr;
    uint64_t count = be16(b + 2);
    if (count > size - 4) count = size - 4;
    std::memcpy(serial, b + 4, count);
    return serial;
  }
  KIV_LOG_DEBUG(kTag, "Unable to extract disk serial number from sysfs VPD page 80. (%zd, %u)",
                static_cast<ssize_t>(size), size > 1 ? b[1] : 0u);
  return nullptr;
}

char* get_unit_sn_from_sysfs_inquiry(const char* address) {
  PathBuf path;
  uint64_t size = 0;
  kivCPtr<unsigned char> data;
  if (systemPath(path, "/sys/class/scsi_device/%s/device/inquiry", address))
    data.reset(reinterpret_cast<unsigned char*>(get_sysfs_buf(rooted(path).c_str(), &size)));
  if (!data) {
    KIV_LOG_DEBUG(kTag, "Unable to retrieve sysfs inquiry.");
    return nullptr;
  }
  const unsigned char* b = data.get();
  if (size > 55 && b[4] > 51) {
    char* serial = static_cast<char*>(std::calloc(21, 1));
    if (serial != nullptr) std::memcpy(serial, b + 36, 20);
    return serial;
  }
  KIV_LOG_DEBUG(kTag, "Unable to extract disk serial number from sysfs inquiry. (%zd, %u)",
                static_cast<ssize_t>(size), size > 4 ? b[4] : 0u);
  return nullptr;
}

char* get_unit_sn_from_device_vpd_pg80(int fd) {
  uint8_t b[256] = {};
  kivscsi::Exchange x;
  if (kivscsi::query(fd, kivscsi::cdb6(0x12, 0x01, 0x80, 0x00, 0xFC), b, 252, x,
                     {"VPD page 80 inquiry", 4}, __func__) != 0)
    return nullptr;
  if (b[1] != 0x80) return nullptr;
  // The whole page must have arrived: its length bytes past the 4-byte header.
  const size_t length = be16(b + 2);
  if (!kivscsi::holds("VPD page 80 inquiry", x.length, length + 4)) return nullptr;
  char* serial = static_cast<char*>(std::calloc(length + 1, 1));
  if (serial == nullptr) return nullptr;
  size_t skip = 0;
  while (skip < length && b[4 + skip] == ' ') ++skip;
  std::memcpy(serial, b + 4 + skip, length - skip);
  return serial;
}

char* get_unit_sn_from_device_inquiry(int fd) {
  uint8_t b[256] = {};
  kivscsi::Exchange x;
  if (kivscsi::standardInquiry(fd, b, x, __func__) != 0) return nullptr;
  if (x.io.status != 0 || b[4] <= 51) return nullptr;
  if (!kivscsi::holds("standard inquiry", x.length, 56)) return nullptr;
  char* serial = static_cast<char*>(std::calloc(21, 1));
  if (serial != nullptr) std::memcpy(serial, b + 36, 20);
  return serial;
}

char* inq_parse_vendor(const char* inquiry) { return inquiryField(inquiry, 8, 8); }
char* inq_parse_prodID(const char* inquiry) { return inquiryField(inquiry, 16, 16); }
char* inq_parse_rev(const char* inquiry, int length) { return inquiryField(inquiry, 32, length); }
int inq_parse_type(const char* inquiry) {
  return inquiry == nullptr ? 0 : static_cast<unsigned char>(inquiry[0]) & 0x1F;
}

}  // extern "C"
