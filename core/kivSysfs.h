#pragma once
// Readers for Linux pseudo-files: sysfs attributes as text, bytes or numbers, scandir filters, the
// uptime, elapsed-time counters, the port number of a network interface and whole-file reads. They
// keep no state, take no locks and do not log; every buffer they return comes from malloc and is
// released by the caller with free. Attribute paths are used as given (callers put the scratch root
// in front); the fixed paths used here ("/proc/uptime", "/sys/class/net/...") go through kivpath.
#include <dirent.h>
#include <stdint.h>
#include <sys/time.h>

extern "C" {

// Whole file: length, the bytes, then a NUL.
typedef struct file_data {
  int32_t length;
  char data[1];  // length bytes and a NUL; allocated to size
} file_data;

// A file split into lines. The lines point into `file` (each ends in a NUL instead of its newline);
// free the list and `file` separately.
typedef struct file_lines {
  uint32_t count;
  file_data* file;
  char* line[1];  // `count` pointers; allocated to size
} file_lines;

// First line of an attribute (at most 4096 bytes read), NUL-terminated; NULL when it cannot be read,
// is empty or begins with a NUL.
char* get_sysfs_str(const char* path);
// Exactly the bytes of one read (at most 4096), not NUL-terminated; the count through `size`.
char* get_sysfs_buf(const char* path, uint64_t* size);
// Converts the attribute text with `format` into *value. 0 when the text was read (matched or not),
// -1 otherwise. errno is cleared before the conversion so a range error can be seen afterwards.
int _get_sysfs_numeric(const char* path, const char* format, void* value);

// Typed readers: the converted value, or the all-ones value of the width (-1 for the signed ones)
// when the attribute cannot be read or does not convert.
uint64_t get_sysfs_llhex(const char* path);  // "%llx"
uint64_t get_sysfs_lhex(const char* path);   // "%lx"
uint32_t get_sysfs_ihex(const char* path);   // "%x"
uint16_t get_sysfs_shex(const char* path);   // "%hx"
uint8_t get_sysfs_chex(const char* path);    // "%hhx"
uint32_t get_sysfs_uint(const char* path);   // "%u"
uint64_t get_sysfs_ullong(const char* path); // "%llu"
int32_t get_sysfs_int(const char* path);     // "%d"
int64_t get_sysfs_llong(const char* path);   // "%ld"

// scandir filters (1 keeps the entry).
int file_select(const struct dirent* entry);  // all but "." and ".."
int pci_select(const struct dirent* entry);   // PCI addresses such as 0000:03:00.1
int proc_select(const struct dirent* entry);  // process directories (1-9 first)
int enet_select(const struct dirent* entry);  // network interfaces with a 6-byte address

// System uptime in hundredths of a second; 0 when "/proc/uptime" cannot be read.
unsigned long uptime(void);

// Elapsed-time counter: counter[0] is the latest reading, counter[1] the previous mark.
int init_etime(struct timeval counter[2]);
uint32_t get_etime(struct timeval counter[2]);   // milliseconds since the previous mark
uint32_t get_uetime(struct timeval counter[2]);  // microseconds since the previous mark

// 1-based port number of a network interface on its PCI device; -1 when it cannot be told.
int get_nic_port(const char* interfaceName);

file_data* ReadFile(const char* path);
file_lines* ReadFileLines(const char* path);

}  // extern "C"
