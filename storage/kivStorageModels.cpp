/*
 * Identifies storage hardware by looking it up in two constant tables, and supplies the text and
 * number helpers that go with that. A controller is found by its packed PCI ids: the model lookup
 * treats a zero id in a row as a wildcard, while the part number lookup compares ids literally. A
 * drive is found by its exact model text, so padded text has to be cleaned up before the lookup.
 * The helpers work on caller-owned buffers and keep nothing between calls.
 */
#include "kivStorageModels.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Row order matters to getStorageControllerModel, which stops at the first match. Ids
// 0x005D1000/0x93631000 stop at the 9361-4i row; with the 3108 row above it, that board would get
// the generic name.
const KIV_STORAGE_HBA_ENTRY gStorageHbaList[] = {
    {0x28268086, 0, "", KIV_STORAGE_FAMILY_SATA_RAID,
     "Intel C600/X79 series chipset SATA RAID Controller"},
    {0x005D1000, 0x93631000, "KV-R9361I4", KIV_STORAGE_FAMILY_MEGARAID,
     "Broadcom / LSI MegaRAID SAS 9361-4i Controller"},
    {0x005D1000, 0, "", KIV_STORAGE_FAMILY_MEGARAID, "Broadcom / LSI MegaRAID SAS-3 3108 [Invader]"},
    {0x028F9005, 0x08049005, "KV-A3154E8", KIV_STORAGE_FAMILY_SMARTRAID,
     "Adaptec SmartRAID 3154-8e Controller"},
    {0x028F9005, 0x06089005, "KV-A3162I8", KIV_STORAGE_FAMILY_SMARTRAID,
     "Adaptec SmartRAID 3162-8i /e Controller"},
    {0x028F9005, 0x13809005, "KV-A3154I16", KIV_STORAGE_FAMILY_SMARTRAID,
     "Adaptec SmartRAID 3154-16i Controller"},
    {0x028F9005, 0x12009005, "KV-A3154I24", KIV_STORAGE_FAMILY_SMARTRAID,
     "Adaptec SmartRAID 3154-24i Controller"},
    {0x028F9005, 0, "", KIV_STORAGE_FAMILY_SMARTRAID,
     "Adaptec Smart Storage PQI 12G SAS/PCIe 3 Controller"},
};
// The header declares the arrays without a size, so other sources cannot apply sizeof to them and
// need this count. The header's extern declaration also gives this const external linkage; a
// namespace-scope const would otherwise be local to this source.
const size_t MAX_STORAGE_HBA_LIST = sizeof gStorageHbaList / sizeof gStorageHbaList[0];
// Adding or removing a row stops the build until this number is changed too.
static_assert(sizeof gStorageHbaList / sizeof gStorageHbaList[0] == 8, "controller table rows");

// Order is free here, since the lookup needs full equality and no model occurs twice. The texts
// are stored inside the row, so a model over 40 characters or a part number over 32 does not
// compile.
const KIV_STORAGE_DRIVE_ENTRY gStorageDriveList[] = {
    {"ST300MM0048", "KV-H03S10A", "300GB SAS 12G 10K 2.5in HDD"},
    {"ST600MM0088", "KV-H06S10A", "600GB SAS 12G 10K 2.5in HDD"},
    {"ST900MM0168", "KV-H09S10A", "900GB SAS 12G 10K 2.5in HDD"},
    {"ST1200MM0088", "KV-H12S10A", "1.2TB SAS 12G 10K 2.5in HDD"},
    {"ST1800MM0168", "KV-H18S10A", "1.8TB SAS 12G 10K 2.5in HDD"},
    {"ST2400MM0129", "KV-H24S10A", "2.4TB SAS 12G 10K 2.5in HDD"},
    {"ST300MP0006", "KV-H03S15A", "300GB SAS 12G 15K 2.5in HDD"},
    {"ST600MP0006", "KV-H06S15A", "600GB SAS 12G 15K 2.5in HDD"},
    {"ST900MP0146", "KV-H09S15A", "900GB SAS 12G 15K 2.5in HDD"},
    {"AL15SEB030N", "KV-H03S10B", "300GB SAS 12G 10K 2.5in HDD"},
    {"AL15SEB060N", "KV-H06S10B", "600GB SAS 12G 10K 2.5in HDD"},
    {"AL15SEB090N", "KV-H09S10B", "900GB SAS 12G 10K 2.5in HDD"},
    {"AL15SEB120N", "KV-H12S10B", "1.2TB SAS 12G 10K 2.5in HDD"},
    {"AL15SEB18EQ", "KV-H18S10B", "1.8TB SAS 12G 10K 2.5in HDD"},
    {"AL15SEB24EQ", "KV-H24S10B", "2.4TB SAS 12G 10K 2.5in HDD"},
    {"AL14SXB30EN", "KV-H03S15B", "300GB SAS 12G 15K 2.5in HDD"},
    {"AL14SXB60EN", "KV-H06S15B", "600GB SAS 12G 15K 2.5in HDD"},
    {"ST1000NX0453", "KV-H10T72A", "1TB SATA 6G 7.2K 2.5in HDD"},
    {"ST2000NX0403", "KV-H20T72A", "2TB SATA 6G 7.2K 2.5in HDD"},
    {"ST1000NM0055", "KV-H10T72L", "1TB SATA 6G 7.2K 3.5in HDD"},
    {"ST2000NM0055", "KV-H20T72L", "2TB SATA 6G 7.2K 3.5in HDD"},
    {"ST4000NM0035", "KV-H40T72L", "4TB SATA 6G 7.2K 3.5in HDD"},
    {"ST6000NM0115", "KV-H60T72L", "6TB SATA 6G 7.2K 3.5in HDD"},
    {"ST8000NM0055", "KV-H80T72L", "8TB SATA 6G 7.2K 3.5in HDD"},
    {"ST10000NM0478", "KV-HA0T72L", "10TB SATA 6G 7.2K 3.5in HDD"},
    {"ST12000NM0008", "KV-HC0T72L", "12TB SATA 6G 7.2K 3.5in HDD"},
    {"ST2000NM0045", "KV-H20S72L", "2TB SAS 12G 7.2K 3.5in HDD"},
    {"ST4000NM0025", "KV-H40S72L", "4TB SAS 12G 7.2K 3.5in HDD"},
    {"ST8000NM0075", "KV-H80S72L", "8TB SAS 12G 7.2K 3.5in HDD"},
    {"MG04ACA100N", "KV-H10T72M", "1TB SATA 6G 7.2K 3.5in HDD"},
    {"MG04ACA200N", "KV-H20T72M", "2TB SATA 6G 7.2K 3.5in HDD"},
    {"MG04ACA400N", "KV-H40T72M", "4TB SATA 6G 7.2K 3.5in HDD"},
    {"MG06ACA800E", "KV-H80T72M", "8TB SATA 6G 7.2K 3.5in HDD"},
    {"MG06SCA800E", "KV-H80S72M", "8TB SAS 12G 7.2K 3.5in HDD"},
    {"MZ7LH240HAHQ", "KV-S024T1A", "240GB SATA 6G SSD 2.5in read-intensive"},
    {"MZ7LH480HAHQ", "KV-S048T1A", "480GB SATA 6G SSD 2.5in read-intensive"},
    {"MZ7LH960HAJR", "KV-S096T1A", "960GB SATA 6G SSD 2.5in read-intensive"},
    {"MZ7LH1T9HMLT", "KV-S192T1A", "1.92TB SATA 6G SSD 2.5in read-int."},
    {"MZ7LH3T8HMLT", "KV-S384T1A", "3.84TB SATA 6G SSD 2.5in read-int."},
    {"SSDSC2KB240G8", "KV-S024T1B", "240GB SATA 6G SSD 2.5in read-intensive"},
    {"SSDSC2KB480G8", "KV-S048T1B", "480GB SATA 6G SSD 2.5in read-intensive"},
    {"SSDSC2KB960G8", "KV-S096T1B", "960GB SATA 6G SSD 2.5in read-intensive"},
    {"SSDSC2KB019T8", "KV-S192T1B", "1.92TB SATA 6G SSD 2.5in read-int."},
    {"SSDSC2KG480G8", "KV-S048T3B", "480GB SATA 6G SSD 2.5in mixed-use"},
    {"SSDSC2KG960G8", "KV-S096T3B", "960GB SATA 6G SSD 2.5in mixed-use"},
    {"MTFDDAK240TDS", "KV-S024T1C", "240GB SATA 6G SSD 2.5in read-intensive"},
    {"MTFDDAK480TDS", "KV-S048T1C", "480GB SATA 6G SSD 2.5in read-intensive"},
    {"MTFDDAK960TDS", "KV-S096T1C", "960GB SATA 6G SSD 2.5in read-intensive"},
    {"MTFDDAK1T9TDS", "KV-S192T1C", "1.92TB SATA 6G SSD 2.5in read-int."},
    {"PX05SVB048", "KV-S048S3D", "480GB SAS 12G SSD 2.5in mixed-use"},
    {"PX05SVB096", "KV-S096S3D", "960GB SAS 12G SSD 2.5in mixed-use"},
    {"PX05SVB192", "KV-S192S3D", "1.92TB SAS 12G SSD 2.5in mixed-use"},
    {"PX05SRB384", "KV-S384S1D", "3.84TB SAS 12G SSD 2.5in read-int."},
    {"KPM5XRUG960G", "KV-S096S1D", "960GB SAS 12G SSD 2.5in read-intensive"},
    {"KPM5XVUG800G", "KV-S080S3D", "800GB SAS 12G SSD 2.5in mixed-use"},
    {"KPM5XVUG1T60", "KV-S160S3D", "1.6TB SAS 12G SSD 2.5in mixed-use"},
    {"XS960SE70004", "KV-S096S1E", "960GB SAS 12G SSD 2.5in read-intensive"},
    {"XS1920SE70004", "KV-S192S1E", "1.92TB SAS 12G SSD 2.5in read-int."},
};
const size_t MAX_STORAGE_DRIVE_LIST = sizeof gStorageDriveList / sizeof gStorageDriveList[0];
static_assert(sizeof gStorageDriveList / sizeof gStorageDriveList[0] == 58, "drive table rows");

// The result points into the constant table, so it stays valid and must not be freed. The family
// is cleared first, so a miss never leaves the caller's old value behind.
const char* getStorageControllerModel(unsigned long chipset, unsigned long board, uint8_t familyMask,
                                      uint8_t* family) {
  if (family != nullptr) *family = 0;
  for (size_t i = 0; i < MAX_STORAGE_HBA_LIST; ++i) {
    const KIV_STORAGE_HBA_ENTRY& row = gStorageHbaList[i];
    // Mask 6 admits MegaRAID (2) and SmartRAID (4) rows and skips SATA RAID (1).
    if (familyMask != 0 && (row.family & familyMask) == 0) continue;
    if (row.chipsetID != 0 && row.chipsetID != chipset) continue;
    // For chipset 0x028F9005 and an unlisted board, the four specific rows fail here and the last
    // row, with board 0, matches.
    if (row.boardID != 0 && row.boardID != board) continue;
    if (family != nullptr) *family = row.family;
    return row.model;
  }
  return nullptr;
}

// Works more strictly than the model lookup: an unlisted board on chipset 0x005D1000 gets a model
// text there but no part number here.
std::string getHBAPartNumber(uint32_t chipset, uint32_t board, char* out) {
  for (size_t i = 0; i < MAX_STORAGE_HBA_LIST; ++i) {
    const KIV_STORAGE_HBA_ENTRY& row = gStorageHbaList[i];
    if (row.chipsetID != chipset || row.boardID != board) continue;
    // A matching row with an empty part number still writes a single NUL to out, whereas a miss
    // leaves out untouched. The returned string is empty in both cases.
    if (out != nullptr) std::memcpy(out, row.partNumber, std::strlen(row.partNumber) + 1);
    return row.partNumber;
  }
  return std::string();
}

// The comparison is case-sensitive and accepts no prefix: "ST1000NM0055 " with a trailing blank
// finds nothing.
std::string getDiskPartNumber(const std::string& model, char* out) {
  for (size_t i = 0; i < MAX_STORAGE_DRIVE_LIST; ++i) {
    const KIV_STORAGE_DRIVE_ENTRY& row = gStorageDriveList[i];
    // The whole text must match: a model with an embedded NUL is not the row's model.
    if (model.size() != std::strlen(row.model) || model.compare(row.model) != 0) continue;
    if (out != nullptr) std::memcpy(out, row.partNumber, std::strlen(row.partNumber) + 1);
    return row.partNumber;
  }
  return std::string();
}

void getControllerVendorID(uint32_t id, std::string& out) {
  char text[8];
  // The mask leaves at most four digits, which fit the buffer with their NUL. For example,
  // 0x005D1000 gives "1000" and 0x00000042 gives "42".
  std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(id & 0xFFFFu));
  out = text;
}

// The result points at the slash itself, so the address starts one character later. In
// "/sys/devices/pci0000:00/0000:03:00.0" the first three slashes fail on 's', 'v' and 'p', and the
// fourth is returned.
const char* strstr_pcilocation(const char* path) {
  if (path == nullptr) return nullptr;
  for (const char* slash = std::strchr(path, '/'); slash != nullptr;
       slash = std::strchr(slash + 1, '/')) {
    // The checks stop at the first non-matching character, so the NUL ends them too.
    bool domain = true;
    for (int k = 1; k <= 4 && domain; ++k)
      domain = std::isxdigit(static_cast<unsigned char>(slash[k])) != 0;
    // Index 5 is read only after four hexadecimal digits, so it lies at worst on the terminating
    // NUL.
    if (domain && slash[5] == ':') return slash;
  }
  return nullptr;
}

char* strstr_pcilocation(char* path) {
  // The cast to const char* selects the other overload; without it this function would call itself
  // forever. Dropping const again is allowed because the caller passed a writable buffer.
  return const_cast<char*>(strstr_pcilocation(static_cast<const char*>(path)));
}

// The result may point past the start of the buffer, so a caller that allocated it must keep the
// original pointer for freeing. " ab " becomes "ab", returned as text + 1.
char* trim_surrounding_whitespace(char* text) {
  if (text == nullptr) return nullptr;
  size_t length = std::strlen(text);
  // The cast to unsigned char is needed because isspace is undefined for negative values other
  // than EOF, which a plain char can hold.
  while (length > 0 && std::isspace(static_cast<unsigned char>(text[length - 1]))) {
    text[--length] = '\0';
  }
  char* first = text;
  while (*first != '\0' && std::isspace(static_cast<unsigned char>(*first))) ++first;
  // All blank: the buffer is already empty from the trailing pass.
  return *first == '\0' ? text : first;
}

// The buffers must not overlap, since the first byte written would replace one still to be read.
// The caller adds the NUL, and any padding blanks are copied as they are.
int get_ata_string(char* dest, const unsigned char* identify, unsigned long firstWord,
                   unsigned long wordCount) {
  // Words are two bytes wide: firstWord 27 starts at byte 54, and 20 words from there yield 40
  // characters. Stored bytes 'T', 'S' come out as "ST".
  const unsigned char* source = identify + 2 * firstWord;
  for (unsigned long i = 0; i < wordCount; ++i) {
    dest[2 * i] = static_cast<char>(source[2 * i + 1]);
    dest[2 * i + 1] = static_cast<char>(source[2 * i]);
  }
  return 0;
}

int string_to_int(const char* text, int& value) {
  if (text == nullptr) return -6;
  char* end = nullptr;
  // strtol sets errno only on failure, so an old value has to be cleared for the checks below to
  // mean anything.
  errno = 0;
  long result = std::strtol(text, &end, 0);
  int error = errno;
  if (error == EINVAL) return -3;
  // Range errors are reported before trailing characters, so a number too large for long followed
  // by "x" gives -2, not -7.
  if (error == ERANGE) return result == LONG_MIN ? -1 : -2;
  if (*text == '\0') return -6;
  // "12x" stops at 'x' and "abc" at its first letter; both give -7. Leading blanks are skipped by
  // strtol, but trailing ones are refused. Base 0 reads "0x1F" as 31 and "010" as 8.
  if (end == nullptr || *end != '\0') return -7;
  // These two checks matter where long is wider than int; without them the cast below would change
  // the value.
  if (result < INT_MIN) return -4;
  if (result > INT_MAX) return -5;
  value = static_cast<int>(result);
  return 0;
}

long compute_gcd(long a, long b) {
  // Each round replaces (a, b) with (b, a % b): (12, 18) becomes (18, 12), (12, 6), then (6, 0),
  // and the result is 6. A smaller first argument just costs one extra round.
  while (b != 0) {
    // LONG_MIN % -1 overflows; its remainder is 0 in any case.
    long r = (b == -1) ? 0 : a % b;
    a = b;
    b = r;
  }
  return a;
}
