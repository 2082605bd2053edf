#pragma once
// The controller boards and drive models that the storage framework knows, and the small text and
// number helpers of the discovery code. Plain functions over constant tables: no state, no lock.
#include <cstddef>
#include <cstdint>
#include <string>

// Controller families, as a bit set: carried by controllers, table rows and factory masks.
enum KIV_STORAGE_FAMILY : uint8_t {
  KIV_STORAGE_FAMILY_SATA_RAID = 1,
  KIV_STORAGE_FAMILY_MEGARAID = 2,
  KIV_STORAGE_FAMILY_SMARTRAID = 4,
};

// One supported controller board. An id of 0 matches any chipset or board in the model lookup; a
// specific board precedes the catch-all row of its chipset so that the first match is the best one.
struct KIV_STORAGE_HBA_ENTRY {
  uint32_t chipsetID;       // (PCI device id << 16) | PCI vendor id
  uint32_t boardID;         // (subsystem device id << 16) | subsystem vendor id
  const char* partNumber;   // "" when the board is not sold under a part number of ours
  uint8_t family;           // one KIV_STORAGE_FAMILY flag
  const char* model;        // the controller's "Model" text
};

// One known drive model and the part number it is sold under.
struct KIV_STORAGE_DRIVE_ENTRY {
  char model[41];           // as the drive reports it
  char partNumber[33];
  char description[129];
};

extern const size_t MAX_STORAGE_HBA_LIST;     // 8
extern const size_t MAX_STORAGE_DRIVE_LIST;   // 58
extern const KIV_STORAGE_HBA_ENTRY gStorageHbaList[];
extern const KIV_STORAGE_DRIVE_ENTRY gStorageDriveList[];
// Room enough for any controller part number of the table with its NUL.
constexpr size_t KIV_HBA_PART_NUMBER_BUFFER = 33;

// Model text of the first row matching (chipset, board) whose family shares a bit with the mask
// (mask 0: any family); null when none. *family (when given) is 0, or the matching row's family.
const char* getStorageControllerModel(unsigned long chipset, unsigned long board, uint8_t familyMask,
                                      uint8_t* family);

// Part number of the row whose ids both equal the arguments exactly (a 0 in the row matches only 0);
// "" when none. On a match the text is also copied into out (KIV_HBA_PART_NUMBER_BUFFER bytes).
std::string getHBAPartNumber(uint32_t chipset, uint32_t board, char* out);

// Part number of the drive row whose model equals the text byte for byte; "". On a match the text
// is also copied into out (at most 33 bytes with the NUL).
std::string getDiskPartNumber(const std::string& model, char* out);

// The vendor id (low 16 bits) in lower-case hexadecimal without prefix or leading zeros.
void getControllerVendorID(uint32_t id, std::string& out);

// The first '/' followed by four hexadecimal digits and a ':' (a PCI domain), or null.
const char* strstr_pcilocation(const char* path);
char* strstr_pcilocation(char* path);

// NULs out trailing white space in place and returns the first non-blank character.
char* trim_surrounding_whitespace(char* text);

// Copies wordCount words of an ATA IDENTIFY block from firstWord on, swapping the bytes of each word
// (ATA strings keep the first character in the high byte). Writes exactly 2 * wordCount bytes, no
// NUL; returns 0.
int get_ata_string(char* dest, const unsigned char* identify, unsigned long firstWord,
                   unsigned long wordCount);

// Strict conversion (base 0, as strtol); value is set only on success. 0 success, -1/-2 below/above
// long, -3 invalid argument, -4/-5 below/above int, -6 empty text, -7 characters after the number.
int string_to_int(const char* text, int& value);

// Greatest common divisor by Euclid (gcd(0, b) = b, gcd(a, 0) = a).
long compute_gcd(long a, long b);
