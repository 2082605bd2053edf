#pragma once
// A SCSI device (a disk behind a SAS or SATA controller) described from sysfs and from its INQUIRY
// data. A device is named by its address H:C:T:L, the name of its entry in /sys/class/scsi_device;
// a name that is no single entry there (empty, with a '/', "." or "..") is refused with the
// function's failure value, and so is a path that would not fit its 254-character bound. Paths go
// under the scratch root. Strings returned come from malloc/calloc, NUL-terminated, and are released
// by the caller with free. The two *_from_device_* functions ask the drive on the caller's open
// SCSI generic descriptor and leave it open.
#include <dirent.h>
#include <stdint.h>

extern "C" {

// The type attribute (all ones when unreadable).
unsigned int get_DiskType(const char* address);
// The first line of the model, rev, vendor and state attributes; NULL when unreadable or empty.
char* get_DiskModel(const char* address);
char* get_sas_DiskRev(const char* address);
char* get_DiskVendor(const char* address);
char* get_DiskState(const char* address);
// True when the type attribute reads 0 (direct-access block device).
bool is_direct_access_block_device(const char* address);
// Size of the device's block device in 512-byte sectors; 0 without a block device entry, all ones
// when the size cannot be read.
uint64_t get_BlockSize(const char* address);
// Size attribute of a block device path relative to /sys (all ones when unreadable, or when the
// path would leave /sys).
uint64_t get_PciBlockSize(const char* path);
// Name of the device's SCSI generic node ("sg2", or "scsi_generic:sg2" on older layouts); NULL when
// none.
char* get_ScsiGeneric(const char* address);
// scandir selectors: block device entries ("block:" or "sd") and generic nodes ("sg", "scsi_generic:").
int select_block_entry(const struct dirent* entry);
int select_sg_entry(const struct dirent* entry);

// Bytes 8-23 of the block device's VPD page 83h copy as 32 upper-case hex digits; an empty string
// when the page does not hold them; NULL only when the allocation fails.
char* get_durableName_from_block_vpd_pg83(const char* blockDevice);
// Unit serial number from the sysfs copy of VPD page 80h (blanks kept), or NULL.
char* get_unit_sn_from_sysfs_vpd_pg80(const char* address);
// Bytes 36-55 of the sysfs copy of the standard INQUIRY data, or NULL.
char* get_unit_sn_from_sysfs_inquiry(const char* address);
// The same two asked of the drive itself.
char* get_unit_sn_from_device_vpd_pg80(int fd);
char* get_unit_sn_from_device_inquiry(int fd);

// Fields of standard INQUIRY data, leading blanks and trailing blanks/NULs trimmed; NULL for NULL.
// The data is at least 5 bytes and read no further than its own length (byte 4 + 5 bytes, which a
// get_identify_info copy holds with its NUL): a field that a short reply cuts is cut, one it lacks
// is empty.
char* inq_parse_vendor(const char* inquiry);          // bytes 8-15
char* inq_parse_prodID(const char* inquiry);          // bytes 16-31
char* inq_parse_rev(const char* inquiry, int length); // `length` bytes from byte 32 (4: standard)
int inq_parse_type(const char* inquiry);              // peripheral device type; 0 for NULL

}  // extern "C"
