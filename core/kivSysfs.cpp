/*
 * Turns small kernel pseudo-files into C values, and builds directory filters and interface port
 * numbering on top of that. Attribute reads go through readAttribute, which hands a raw buffer to
 * get_sysfs_str or get_sysfs_buf; the typed readers then convert the text through numeric.
 * Failures come back as null or a sentinel value, not as exceptions or log lines. The elapsed-time
 * functions keep their mark in the caller's array, so init_etime has to run before the first
 * get_etime or get_uetime.
 */
#include "kivSysfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kivCPtr.h"
#include "kivFd.h"
#include "kivFile.h"
#include "kivPath.h"

namespace {

constexpr size_t kAttrMax = 4096;

// Fixed paths are formatted into 255 characters at most, then put under the scratch root.
std::string fixedPath(const char* format, const char* name) {
  // snprintf cuts the text to 254 characters plus the NUL, so an overlong name yields a shortened
  // path instead of an overrun.
  char buf[255];
  std::snprintf(buf, sizeof buf, format, name);
  return kivpath::rooted(buf);
}

// Repeats a read that a signal interrupted before it delivered data; any other error is returned
// as a negative count with errno intact.
ssize_t readOnce(int fd, char* buf, size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buf, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// One read of an attribute (at most kAttrMax bytes) into a malloc'ed buffer of kAttrMax bytes, its
// length in *length; null when the path is null, cannot be opened or reads nothing.
char* readAttribute(const char* path, size_t* length) {
  if (path == nullptr) return nullptr;
  kivFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return nullptr;
  kivCPtr<char> buf(static_cast<char*>(std::malloc(kAttrMax)));
  if (!buf) return nullptr;
  ssize_t n = readOnce(fd.get(), buf.get(), kAttrMax);
  // An empty read counts as a failure like an error does, so callers can rely on a length of at
  // least 1.
  if (n <= 0) return nullptr;
  *length = static_cast<size_t>(n);
  return buf.release();
}

// The conversion in format must match T exactly, because sscanf stores through &value without
// checking its width. A real attribute equal to the failure value cannot be told from a failed
// read.
template <typename T>
T numeric(const char* path, const char* format, T failure) {
  T value = failure;
  kivCPtr<char> text(get_sysfs_str(path));
  if (!text) return failure;
  errno = 0;
  int matched = std::sscanf(text.get(), format, &value);
  return matched == 1 ? value : failure;
}

bool dotOrDotDot(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Previous mark 10.900000 s and now 12.100000 s: the differences 2 and -800000 become 1 and 200000
// after the borrow, giving 1200 ms or 1200000 us.
uint32_t elapsed(struct timeval counter[2], bool micro) {
  gettimeofday(&counter[0], nullptr);
  long sec = counter[0].tv_sec - counter[1].tv_sec;
  long usec = counter[0].tv_usec - counter[1].tv_usec;
  if (usec < 0) {
    --sec;
    usec += 1000000;
  }
  // Moving the mark makes the next call measure from here; millisecond and microsecond calls on
  // the same array therefore shorten each other's interval.
  counter[1] = counter[0];
  // Computed in 32 bits, wrapping, as callers expect of these counters.
  uint32_t s = static_cast<uint32_t>(sec);
  uint32_t u = static_cast<uint32_t>(usec);
  return micro ? s * 1000000u + u : s * 1000u + u / 1000u;
}

}  // namespace

extern "C" {

char* get_sysfs_str(const char* path) {
  size_t n = 0;
  char* buf = readAttribute(path, &n);
  if (buf == nullptr) return nullptr;
  // A full read of 4096 bytes leaves no room for the NUL, so the block is resized to n + 1, which
  // also shrinks short texts.
  char* text = static_cast<char*>(std::realloc(buf, n + 1));
  if (text == nullptr) {
    // A failed realloc leaves the old block allocated, so it must be freed here.
    std::free(buf);
    return nullptr;
  }
  text[n] = '\0';
  if (text[0] == '\0') {
    std::free(text);
    return nullptr;
  }
  // This cut comes after the empty check, so an attribute holding just a newline yields an empty
  // string, not null.
  if (char* nl = std::strchr(text, '\n')) *nl = '\0';
  return text;
}

char* get_sysfs_buf(const char* path, uint64_t* size) {
  size_t n = 0;
  char* buf = readAttribute(path, &n);
  if (buf == nullptr) return nullptr;
  // n is at least 1 here, which avoids a realloc to size zero and its ambiguous null result.
  char* bytes = static_cast<char*>(std::realloc(buf, n));
  if (bytes == nullptr) {
    std::free(buf);
    return nullptr;
  }
  if (size != nullptr) *size = static_cast<uint64_t>(n);
  return bytes;
}

int _get_sysfs_numeric(const char* path, const char* format, void* value) {
  kivCPtr<char> text(get_sysfs_str(path));
  if (!text) return -1;
  errno = 0;
  // When nothing matches, *value keeps what the caller stored there, so it should be preset to a
  // recognisable default.
  std::sscanf(text.get(), format, value);
  return 0;
}

uint64_t get_sysfs_llhex(const char* path) {
  return numeric<unsigned long long>(path, "%llx", ~0ull);
}
uint64_t get_sysfs_lhex(const char* path) { return numeric<unsigned long>(path, "%lx", ~0ul); }
uint32_t get_sysfs_ihex(const char* path) { return numeric<unsigned int>(path, "%x", ~0u); }
uint16_t get_sysfs_shex(const char* path) {
  return numeric<unsigned short>(path, "%hx", static_cast<unsigned short>(0xFFFF));
}
uint8_t get_sysfs_chex(const char* path) {
  return numeric<unsigned char>(path, "%hhx", static_cast<unsigned char>(0xFF));
}
uint32_t get_sysfs_uint(const char* path) { return numeric<unsigned int>(path, "%u", ~0u); }
uint64_t get_sysfs_ullong(const char* path) {
  return numeric<unsigned long long>(path, "%llu", ~0ull);
}
int32_t get_sysfs_int(const char* path) { return numeric<int>(path, "%d", -1); }
int64_t get_sysfs_llong(const char* path) { return numeric<long>(path, "%ld", -1L); }

int file_select(const struct dirent* entry) {
  return entry != nullptr && !dotOrDotDot(entry->d_name) ? 1 : 0;
}

int pci_select(const struct dirent* entry) {
  if (entry == nullptr) return 0;
  unsigned short domain;
  unsigned char bus, dev, fn;
  // All four fields must convert: "0000:03:00.1" gives 4 and is kept, while "." converts none and
  // needs no check of its own.
  return std::sscanf(entry->d_name, "%4hx:%2hhx:%2hhx.%1hhx", &domain, &bus, &dev, &fn) == 4 ? 1
                                                                                              : 0;
}

int proc_select(const struct dirent* entry) {
  return entry != nullptr && entry->d_name[0] >= '1' && entry->d_name[0] <= '9' ? 1 : 0;
}

int enet_select(const struct dirent* entry) {
  if (entry == nullptr || dotOrDotDot(entry->d_name)) return 0;
  std::string path = fixedPath("/sys/class/net/%s/addr_len", entry->d_name);
  // An unreadable addr_len reads as -1, so such entries are dropped along with other address
  // lengths.
  return get_sysfs_int(path.c_str()) == 6 ? 1 : 0;
}

unsigned long uptime(void) {
  std::string path = kivpath::rooted(kivpath::kProcUptime);
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return 0;
  long sec = 0, frac = 0;
  int n = std::fscanf(f, "%ld.%ld", &sec, &frac);
  std::fclose(f);
  if (n != 2) return 0;
  // Relies on two digits after the point: "12.05" reads as 12 and 5, giving 1205.
  return static_cast<unsigned long>(sec) * 100ul + static_cast<unsigned long>(frac);
}

int init_etime(struct timeval counter[2]) { return gettimeofday(&counter[1], nullptr); }
uint32_t get_etime(struct timeval counter[2]) { return elapsed(counter, false); }
uint32_t get_uetime(struct timeval counter[2]) { return elapsed(counter, true); }

// The port is the 1-based place of the name among the sorted interfaces of its device. With eth0
// and eth1 on one device, eth1 gets 2 directly, while eth0, being first, is settled by the PCI
// function.
int get_nic_port(const char* interfaceName) {
  if (interfaceName == nullptr) return -1;
  std::string dir = fixedPath("/sys/class/net/%s/device/net", interfaceName);
  struct dirent** list = nullptr;
  int n = ::scandir(dir.c_str(), &list, file_select, alphasort);
  const kivCArray<struct dirent> entries(list, n);
  if (entries.size() == 0) return -1;
  int port = -1;
  for (int i = 0; i < entries.size() && port < 0; ++i)
    if (std::strcmp(entries[i]->d_name, interfaceName) == 0) port = i + 1;
  if (port != 1) return port;

  // The first interface of its device: the PCI function tells which port it is.
  std::string link = fixedPath("/sys/class/net/%s/device", interfaceName);
  char target[1024];
  ssize_t len = ::readlink(link.c_str(), target, sizeof target);
  // Without a readable link, the place in the list stands as the answer.
  if (len <= 0) return 1;
  // readlink adds no NUL, so the last character is found through len; a target ending in "03:00.1"
  // gives port 2.
  return (target[len - 1] - '0') + 1;
}

file_data* ReadFile(const char* path) {
  if (path == nullptr) return nullptr;
  std::string bytes;
  // The length field is 32-bit signed; a read error ends the file where it happened.
  if (kivfile::readFile(path, bytes, 0x7FFFFFFEu) == kivfile::ReadStatus::OpenFailed)
    return nullptr;
  // The header up to data, the bytes and one NUL: a 5-byte file takes offsetof + 6.
  file_data* block =
      static_cast<file_data*>(std::malloc(offsetof(file_data, data) + bytes.size() + 1));
  if (block == nullptr) return nullptr;
  block->length = static_cast<int32_t>(bytes.size());
  std::memcpy(block->data, bytes.data(), bytes.size());
  block->data[bytes.size()] = '\0';
  return block;
}

// Works in two passes, counting newlines to size the pointer array and then cutting the text in
// place. Text after the last newline gets no entry: "a\nb" gives a count of 1, with "b" still
// present in the file block.
file_lines* ReadFileLines(const char* path) {
  file_data* block = ReadFile(path);
  if (block == nullptr) return nullptr;
  uint32_t count = 0;
  for (int32_t i = 0; i < block->length; ++i)
    if (block->data[i] == '\n') ++count;
  // At least one slot is allocated even for a file without newlines, and calloc leaves that slot
  // null.
  size_t size = offsetof(file_lines, line) + (count > 0 ? count : 1) * sizeof(char*);
  file_lines* list = static_cast<file_lines*>(std::calloc(1, size));
  if (list == nullptr) {
    std::free(block);
    return nullptr;
  }
  list->count = count;
  list->file = block;
  // Lines are found by position, not by strlen, so a NUL inside a line cannot shift the others.
  uint32_t next = 0;
  int32_t start = 0;
  for (int32_t i = 0; i < block->length; ++i) {
    if (block->data[i] != '\n') continue;
    block->data[i] = '\0';
    list->line[next++] = block->data + start;
    start = i + 1;
  }
  return list;
}

}  // extern "C"
