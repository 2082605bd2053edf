// The simulated drives: a SAS drive answering SCSI commands, and a SATA drive behind a SCSI/ATA
// translation layer answering ATA PASS-THROUGH(16) and the few SCSI commands such a layer
// translates. Pages are built from the SCSI Primary/Block Commands and ATA command set layouts out of
// the drive's fixture properties; a SATA drive's IDENTIFY DEVICE and SMART data come from a tagged
// data file (sim/fixtures/ata/real) exactly as a real drive sent them.
#include <cstring>
#include <string>

#include "sgdev_node.h"

namespace sgdev {
namespace {

// Turns one SCSI command block into the reply of a simulated drive. driveAnswer picks a handler by
// opcode, and most handlers first ask identityOf for the drive's vendor, serial, capacity and
// rotation. For a SATA drive these come out of IDENTIFY DEVICE data, so INQUIRY and READ CAPACITY
// agree with what ATA PASS-THROUGH returns. Nothing is kept between commands: every reply is built
// again from the Node passed in. Handlers write the complete page with its true length fields
// first and only then cut it to the allocation length; a request they refuse ends in a check
// condition instead.
void put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
// The SCSI put helpers store the high byte first, while setWord and le16 below use ATA's low byte
// first. None of them grows the vector, so the caller must size it beforehand.
void put32(Bytes& b, size_t at, uint32_t v) {
  put16(b, at, v >> 16);
  put16(b, at + 2, v & 0xFFFF);
}
void put64(Bytes& b, size_t at, uint64_t v) {
  put32(b, at, static_cast<uint32_t>(v >> 32));
  put32(b, at + 4, static_cast<uint32_t>(v));
}
// Fills exactly width bytes: longer text is cut, shorter text is padded with blanks and gets no
// terminator.
void putText(Bytes& b, size_t at, size_t width, const std::string& text) {
  for (size_t i = 0; i < width; ++i) b[at + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
}
// The second argument is a word index, not a byte offset: word 83 is read from bytes 166 and 167.
uint32_t le16(const Bytes& b, size_t word) { return b[2 * word] | (b[2 * word + 1] << 8); }

// Reports ILLEGAL REQUEST (sense key 05h) in fixed format. Callers pass 20h for an unknown
// operation code and 24h for an invalid field in the command block.
void illegal(ScsiOutcome& o, uint8_t asc) { checkCondition(o, false, 0x05, asc, 0x00); }

// Only shortens, never pads. It runs after the length fields are written, so a caller with a small
// buffer can still read how long the full reply is.
void cut(ScsiOutcome& o, size_t allocation) {
  if (o.data.size() > allocation) o.data.resize(allocation);
}

// ---------------------------------------------------------------- ATA data of a SATA drive

struct AtaData {
  // An empty member means the drive has no such data; ataPassThrough then aborts the command that
  // asks for it.
  Bytes identify, smartData, smartThresholds;
};

// Tagged blocks: 4-byte tag, 4-byte big-endian length, the bytes.
void readTagged(const std::string& text, AtaData& d) {
  size_t i = 0;
  // Eight bytes are the smallest possible block, a tag and a length of zero. Fewer bytes left at
  // the end are ignored.
  while (i + 8 <= text.size()) {
    std::string tag = text.substr(i, 4);
    const uint8_t* l = reinterpret_cast<const uint8_t*>(text.data() + i + 4);
    size_t n = (size_t(l[0]) << 24) | (size_t(l[1]) << 16) | (size_t(l[2]) << 8) | l[3];
    // A block that claims more bytes than remain ends the parse; blocks read before it are kept.
    if (i + 8 + n > text.size()) break;
    Bytes block(text.begin() + static_cast<long>(i + 8), text.begin() + static_cast<long>(i + 8 + n));
    // Tags that match none of the three are skipped by their length, and a repeated tag replaces
    // the earlier block. Sizes are not checked here but by ataData and ataPassThrough.
    if (tag == "IDFY") d.identify = block;
    else if (tag == "SMDT") d.smartData = block;
    else if (tag == "SMTH") d.smartThresholds = block;
    i += 8 + n;
  }
}

// ATA string: two characters a word, the first in the high byte.
void putAtaString(Bytes& id, size_t word, size_t words, const std::string& text) {
  for (size_t i = 0; i < words * 2; ++i) {
    uint8_t c = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
    // Even characters go to the odd byte of the word. For text "SI" at word 10, 'S' lands in byte
    // 21 and 'I' in byte 20.
    id[2 * (word + i / 2) + (i % 2 == 0 ? 1 : 0)] = c;
  }
}
// Undoes the byte swap of putAtaString. Padding blanks are kept, so the result is always 2 * words
// characters long.
std::string ataString(const Bytes& id, size_t word, size_t words) {
  std::string s;
  for (size_t w = word; w < word + words; ++w) {
    s += static_cast<char>(id[2 * w + 1]);
    s += static_cast<char>(id[2 * w]);
  }
  return s;
}
void setWord(Bytes& id, size_t word, uint32_t v) {
  id[2 * word] = static_cast<uint8_t>(v);
  id[2 * word + 1] = static_cast<uint8_t>(v >> 8);
}

// IDENTIFY DEVICE data from the fixture's properties, for drives without a data file.
Bytes builtIdentify(const Node& n) {
  Bytes id(512, 0);
  setWord(id, 0, 0x0040);
  putAtaString(id, 10, 10, n.get("serial", "SIM0000001"));
  putAtaString(id, 23, 4, n.get("firmware", "SIM1"));
  putAtaString(id, 27, 20, n.get("model", "KIV SIMULATED SATA"));
  const uint64_t blocks = static_cast<uint64_t>(n.number("blocks", 1953525168));
  // The 28-bit field saturates. The default 1953525168 blocks exceed 0FFFFFFFh, so words 60 and 61
  // hold FFFFh and 0FFFh, and the true count is found only in words 100 to 103.
  const uint64_t lba28 = blocks > 0x0FFFFFFF ? 0x0FFFFFFF : blocks;
  setWord(id, 60, static_cast<uint32_t>(lba28 & 0xFFFF));
  setWord(id, 61, static_cast<uint32_t>(lba28 >> 16));
  setWord(id, 76, static_cast<uint32_t>(n.number("sata-capabilities", 0x0706)));
  setWord(id, 80, static_cast<uint32_t>(n.number("ata-major", 0x03F0)));
  setWord(id, 82, 0x0001);                          // SMART supported
  // identityOf tests bit 0400h of this word before it uses the 48-bit block count.
  setWord(id, 83, 0x4400);                          // 48-bit addressing
  setWord(id, 84, 0x4020);                          // general purpose logging
  setWord(id, 85, n.number("smart-enabled", 1) ? 0x0001 : 0);
  setWord(id, 87, 0x4020);
  // Lowest word first: 1953525168 is 74706DB0h, giving 6DB0h, 7470h, 0 and 0.
  for (size_t i = 0; i < 4; ++i) setWord(id, 100 + i, static_cast<uint32_t>((blocks >> (16 * i)) & 0xFFFF));
  setWord(id, 217, static_cast<uint32_t>(n.number("rotation", 7200)));
  // Integrity word: signature A5h and a checksum that makes the 512 bytes sum to 0.
  id[510] = 0xA5;
  uint8_t sum = 0;
  // Must stay after every setWord above, since the sum covers all bytes before the last one,
  // signature included.
  for (size_t i = 0; i < 511; ++i) sum = static_cast<uint8_t>(sum + id[i]);
  id[511] = static_cast<uint8_t>(-sum);
  return id;
}

AtaData ataData(const Node& n) {
  AtaData d;
  std::string text;
  if (n.has("ata-data") && readWhole(n.file("ata-data"), text)) readTagged(text, d);
  // Covers three cases at once: no data file, an unreadable one, and one without a 512-byte IDFY
  // block. SMART blocks already read from the file are kept, and callers can index the IDENTIFY
  // words without checking the size.
  if (d.identify.size() != 512) d.identify = builtIdentify(n);
  return d;
}

// Device Statistics log (04h) pages: 8-byte header (revision, page number), then statistics of
// 8 bytes whose flags sit in the last byte (supported 80h, valid 40h).
Bytes statisticsPage(const Node& n, unsigned page, bool& supported) {
  // Page 00h, the list of pages, is supported whatever the fixture says. For an unsupported page
  // the result is 512 zero bytes with supported false, and the caller decides whether to send them
  // or abort.
  Bytes p(512, 0);
  std::vector<std::string> list = words(n.get("devstat-pages", "01 05 07"));
  supported = page == 0;
  for (const std::string& w : list)
    if (toNumber("0x" + w, -1) == static_cast<long>(page)) supported = true;
  if (!supported) return p;
  const uint32_t revision = static_cast<uint32_t>(n.number("devstat-revision", 1));
  p[0] = static_cast<uint8_t>(revision);
  p[1] = static_cast<uint8_t>(revision >> 8);
  p[2] = static_cast<uint8_t>(page);
  auto statistic = [&](size_t at, const char* key, size_t width) {
    // A statistic without a property keeps eight zero bytes, flags included, so it reads as not
    // supported.
    if (!n.has(key)) return;
    uint64_t v = static_cast<uint64_t>(n.number(key, 0));
    // The value is stored low byte first in the first width bytes. The flags byte at offset 7
    // defaults to C0h, supported and valid; a "-flags" property can override it, for example to
    // show a statistic that is supported but not valid.
    for (size_t i = 0; i < width; ++i) p[at + i] = static_cast<uint8_t>(v >> (8 * i));
    p[at + 7] = static_cast<uint8_t>(n.number(std::string(key) + "-flags", 0xC0));
  };
  switch (page) {
    case 0x00: {
      // The count includes page 00h itself. With the default list "01 05 07", byte 8 is 4 and
      // bytes 9 to 12 are 00, 01, 05, 07.
      p[8] = static_cast<uint8_t>(list.size() + 1);
      p[9] = 0x00;
      // The limit of 400 keeps the last entry at offset 409, inside the 512-byte page.
      for (size_t i = 0; i < list.size() && i < 400; ++i)
        p[10 + i] = static_cast<uint8_t>(toNumber("0x" + list[i], 0));
      break;
    }
    case 0x01:
      statistic(8, "power-on-resets", 4);
      statistic(16, "power-on-hours", 4);
      break;
    case 0x05:
      statistic(8, "temperature", 1);
      statistic(88, "max-operating-temperature", 1);
      break;
    case 0x07:
      statistic(8, "wear", 1);
      break;
    default:
      break;
  }
  return p;
}

// Extended comprehensive SMART error log (03h), page 0.
Bytes errorLog(const Node& n) {
  // The index is stored low byte first in bytes 2 and 3. The last byte makes the page sum to 0
  // modulo 256, so it has to be computed after the other fields.
  Bytes p(512, 0);
  p[0] = static_cast<uint8_t>(n.number("error-log-version", 1));
  const uint32_t index = static_cast<uint32_t>(n.number("error-log-index", 0));
  p[2] = static_cast<uint8_t>(index);
  p[3] = static_cast<uint8_t>(index >> 8);
  uint8_t sum = 0;
  for (size_t i = 0; i < 511; ++i) sum = static_cast<uint8_t>(sum + p[i]);
  p[511] = static_cast<uint8_t>(-sum);
  return p;
}

// The drive aborted the ATA command: ABORTED COMMAND with an ATA status return descriptor (error
// ABRT, status DRDY|ERR).
void ataAbort(ScsiOutcome& o) {
  checkCondition(o, true, 0x0B, 0x00, 0x00);
  Bytes d = {0x09, 0x0C, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x51};
  // Byte 7 of descriptor sense is the additional length, here 14 for the one descriptor appended.
  // This needs checkCondition to have left exactly the 8-byte header in o.sense.
  o.sense[7] = static_cast<uint8_t>(d.size());
  o.sense.insert(o.sense.end(), d.begin(), d.end());
}

void ataPassThrough(const Node& n, const uint8_t* c, ScsiOutcome& o) {
  const unsigned protocol = (c[1] >> 1) & 0x0F;
  const bool extend = (c[1] & 1) != 0;
  const uint8_t feature = c[4], lbaLow = c[8], lbaMid = c[10], lbaHigh = c[12], command = c[14];
  // The high count byte counts only when the extend bit is set: c[5] = 1 and c[6] = 0 mean 256
  // blocks with it, and 0 blocks, hence an abort, without it.
  const unsigned count = c[6] | (extend ? c[5] << 8 : 0);
  if (protocol != 4 || count == 0) {  // only PIO data-in reads are simulated
    ataAbort(o);
    return;
  }
  AtaData d = ataData(n);
  // Stays empty on every path that finds no data, which the single size check after the switch
  // turns into an abort.
  Bytes block;
  switch (command) {
    case 0xEC:  // IDENTIFY DEVICE
      block = d.identify;
      break;
    case 0xB0: {  // SMART
      // SMART commands must carry the signature 4Fh/C2h in LBA mid and high; without it the block
      // stays empty.
      if (lbaMid != 0x4F || lbaHigh != 0xC2) break;
      if (feature == 0xD0) block = d.smartData;
      else if (feature == 0xD1) block = d.smartThresholds;
      else if (feature == 0xD5) {
        char key[32];
        // The log address becomes two lowercase hex digits in the property name, so log 0Ah is
        // looked up as "smart-log-0a".
        std::snprintf(key, sizeof key, "smart-log-%02x", lbaLow);
        // Hex shorter than 512 bytes is padded with zeros and longer hex is cut. A missing,
        // malformed or empty value clears the block, so nothing half parsed is sent.
        if (n.has(key) && parseHex(n.get(key), block) && !block.empty()) block.resize(512, 0);
        else block.clear();
      }
      break;
    }
    case 0x2F: {  // READ LOG EXT
      // The log page number is split over LBA mid and its extended byte c[9], while LBA low names
      // the log.
      const unsigned page = lbaMid | (extend ? c[9] << 8 : 0);
      if (lbaLow == 0x04) {
        bool supported = false;
        block = statisticsPage(n, page, supported);
        // By default an unsupported statistics page is sent as zeros with good status; the
        // property value "abort" selects drives that reject it instead.
        if (!supported && n.get("devstat-unsupported", "zeros") == "abort") block.clear();
      } else if (lbaLow == 0x03 && page == 0) {
        block = errorLog(n);
      }
      break;
    }
    default:
      break;
  }
  if (block.size() != 512) {
    ataAbort(o);
    return;
  }
  o.data = block;
  // The reply is as long as the sector count asks for, but only the first sector carries data: a
  // count of 2 gives 1024 bytes, the last 512 of them zero.
  o.data.resize(512u * count, 0);
}

// ---------------------------------------------------------------- SCSI pages

struct Identity {
  std::string vendor, product, revision, serial;
  // Empty when a SATA drive's IDENTIFY data holds no world wide name.
  Bytes naa;
  long rotation;
  long blocks;     // number of logical blocks
  long blockSize;
  bool sata;
};

Identity identityOf(const Node& n) {
  Identity id;
  id.sata = n.get("type", "sas") == "sata";
  if (id.sata) {
    AtaData d = ataData(n);
    std::string model = ataString(d.identify, 27, 20);
    std::string fw = ataString(d.identify, 23, 4);
    id.vendor = "ATA";
    id.product = model.substr(0, 16);
    // INQUIRY has room for four of the eight firmware characters. The last four are taken unless
    // they are blank: "ABCD1234" gives "1234", while the built-in "SIM1", padded to eight, gives
    // "SIM1".
    id.revision = fw.substr(4, 4) != "    " ? fw.substr(4, 4) : fw.substr(0, 4);
    id.serial = ataString(d.identify, 10, 10);
    id.rotation = le16(d.identify, 217);
    const bool lba48 = (le16(d.identify, 83) & 0x0400) != 0;
    uint64_t b48 = 0;
    // Goes from word 103 down to word 100 because the highest word has to be shifted in first.
    for (int i = 3; i >= 0; --i) b48 = (b48 << 16) | le16(d.identify, 100 + static_cast<size_t>(i));
    const uint64_t b28 = le16(d.identify, 60) | (static_cast<uint64_t>(le16(d.identify, 61)) << 16);
    // Falls back to the 28-bit count when 48-bit addressing is not reported or its count is zero.
    id.blocks = static_cast<long>(lba48 && b48 != 0 ? b48 : b28);
    id.blockSize = 512;
    Bytes wwn(8, 0);
    bool any = false;
    for (size_t w = 0; w < 4; ++w) {
      uint32_t v = le16(d.identify, 108 + w);
      // Words 108 to 111 hold the name with the high byte of each word first, so the bytes are
      // swapped into the big-endian order that VPD page 83h sends.
      wwn[2 * w] = static_cast<uint8_t>(v >> 8);
      wwn[2 * w + 1] = static_cast<uint8_t>(v);
      any = any || v != 0;
    }
    if (any) id.naa = wwn;
  } else {
    id.vendor = n.get("vendor", "KIVSIM");
    id.product = n.get("product", "SAS DRIVE");
    id.revision = n.get("revision", "0001");
    id.serial = n.get("serial", "SIM0000001");
    parseHex(n.get("naa", "5000c50000000001"), id.naa);
    id.rotation = n.number("rotation", 10000);
    id.blocks = n.number("blocks", 1172123568);
    id.blockSize = n.number("block-size", 512);
  }
  return id;
}

Bytes standardInquiry(const Node& n, const Identity& id) {
  Bytes b(static_cast<size_t>(n.number("inquiry-length", 96)), 0);
  // The serial number field ends at byte 56, so a shorter "inquiry-length" is raised to keep the
  // putText calls inside the buffer.
  if (b.size() < 56) b.resize(56, 0);
  b[0] = static_cast<uint8_t>(n.number("peripheral", 0) & 0x1F);
  b[2] = 0x06;  // SPC-4
  b[3] = 0x12;  // HiSup, response data format 2
  // For the default 96 bytes this is 91. Lengths that do not fit in one byte are reported as 255.
  b[4] = static_cast<uint8_t>(b.size() - 5 > 255 ? 255 : b.size() - 5);  // bytes after byte 4
  b[7] = 0x02;  // CmdQue
  putText(b, 8, 8, id.vendor);
  putText(b, 16, 16, id.product);
  putText(b, 32, 4, id.revision);
  if (!id.sata) putText(b, 36, 20, n.get("inquiry-serial", id.serial));
  return b;
}

// Replaces b with the whole page and returns true; for an unknown page it returns false and leaves
// b alone.
bool vpdPage(const Node& n, const Identity& id, uint8_t page, Bytes& b) {
  const uint8_t type = static_cast<uint8_t>(n.number("peripheral", 0) & 0x1F);
  switch (page) {
    case 0x00:
      // This list has to match the cases below, and byte 3 is the number of page codes that
      // follow.
      b = {type, 0x00, 0x00, 0x04, 0x00, 0x80, 0x83, 0xB1};
      return true;
    case 0x80: {
      const std::string s = n.get("vpd-serial", id.serial);
      b = Bytes(4 + s.size(), 0);
      b[0] = type;
      b[1] = 0x80;
      put16(b, 2, static_cast<uint32_t>(s.size()));
      std::memcpy(b.data() + 4, s.data(), s.size());
      return true;
    }
    case 0x83: {
      // One NAA designator (binary code set, logical unit association).
      b = Bytes(8 + id.naa.size(), 0);
      b[0] = type;
      b[1] = 0x83;
      // The page length covers the 4-byte designator header plus the name: 12 for an 8-byte NAA
      // name, in a page of 16 bytes.
      put16(b, 2, static_cast<uint32_t>(4 + id.naa.size()));
      b[4] = 0x01;
      b[5] = 0x03;
      b[7] = static_cast<uint8_t>(id.naa.size());
      std::memcpy(b.data() + 8, id.naa.data(), id.naa.size());
      return true;
    }
    case 0xB1:
      b = Bytes(64, 0);
      b[0] = type;
      b[1] = 0xB1;
      put16(b, 2, 0x3C);
      put16(b, 4, static_cast<uint32_t>(id.rotation));
      b[7] = static_cast<uint8_t>(n.number("form-factor", 2));  // 3.5 inch
      return true;
    default:
      return false;
  }
}

void inquiry(const Node& n, const uint8_t* c, ScsiOutcome& o) {
  const Identity id = identityOf(n);
  const size_t allocation = (size_t(c[3]) << 8) | c[4];
  if ((c[1] & 0x01) == 0) {
    // A page code is valid only together with the EVPD bit, so a standard INQUIRY that names one
    // is refused.
    if (c[2] != 0) return illegal(o, 0x24);
    o.data = standardInquiry(n, id);
  } else if (!vpdPage(n, id, c[2], o.data)) {
    return illegal(o, 0x24);
  }
  cut(o, allocation);
}

// Mode pages: rigid disk drive geometry (04h) and, for a SAS drive, the protocol-specific port
// page (19h); informational exceptions control (1Ch) for both.
bool modePage(const Node& n, const Identity& id, uint8_t code, Bytes& out) {
  // Appends the page to out rather than replacing it, so that modeSense can chain several pages.
  // When it returns false, out is unchanged.
  if (code == 0x04 && !id.sata) {
    Bytes p(24, 0);
    p[0] = 0x84;  // PS set: the page is saveable
    p[1] = 0x16;
    p[2] = 0x01;  // cylinders (3 bytes)
    p[5] = static_cast<uint8_t>(n.number("heads", 8));
    put16(p, 20, static_cast<uint32_t>(id.rotation));
    out.insert(out.end(), p.begin(), p.end());
    return true;
  }
  if (code == 0x19 && !id.sata) {
    Bytes p = {0x99, 0x06, static_cast<uint8_t>(n.number("protocol", 6) & 0x0F), 0, 0x07, 0xD0, 0, 0};
    out.insert(out.end(), p.begin(), p.end());
    return true;
  }
  if (code == 0x1C) {
    const bool dexcpt = n.number("dexcpt", 0) != 0;
    Bytes p = {0x9C, 0x0A, static_cast<uint8_t>(0x10 | (dexcpt ? 0x08 : 0)),
               static_cast<uint8_t>(n.number("mrie", 6) & 0x0F), 0, 0, 0, 0, 0, 0, 0, 1};
    out.insert(out.end(), p.begin(), p.end());
    return true;
  }
  return false;
}

void modeSense(const Node& n, const uint8_t* c, bool ten, ScsiOutcome& o) {
  const Identity id = identityOf(n);
  const bool dbd = (c[1] & 0x08) != 0;
  const uint8_t code = c[2] & 0x3F;
  const size_t allocation = ten ? (size_t(c[7]) << 8) | c[8] : c[4];
  Bytes pages;
  if (code == 0x3F) {
    // 3Fh asks for all pages. The result is ignored on purpose: pages a SATA drive lacks are left
    // out, so it returns only 1Ch.
    for (uint8_t p : {0x04, 0x19, 0x1C}) modePage(n, id, p, pages);
  } else if (!modePage(n, id, code, pages)) {
    return illegal(o, 0x24);
  }
  Bytes descriptor;
  // The DBD bit suppresses the block descriptor, and the descriptor length in the header then
  // becomes 0.
  if (!dbd) {
    descriptor = Bytes(8, 0);
    // Block counts over 32 bits saturate at FFFFFFFFh. The block size takes the three bytes 5 to
    // 7, so 512 is stored as 00 02 00.
    put32(descriptor, 0, id.blocks > 0xFFFFFFFFl ? 0xFFFFFFFFu : static_cast<uint32_t>(id.blocks));
    descriptor[5] = static_cast<uint8_t>(id.blockSize >> 16);
    descriptor[6] = static_cast<uint8_t>(id.blockSize >> 8);
    descriptor[7] = static_cast<uint8_t>(id.blockSize);
  }
  const size_t header = ten ? 8 : 4;
  Bytes b(header, 0);
  b.insert(b.end(), descriptor.begin(), descriptor.end());
  b.insert(b.end(), pages.begin(), pages.end());
  if (ten) {
    // The length excludes its own field, two bytes here and one byte in the 6-byte form. All pages
    // of a SAS drive with a descriptor take 60 bytes, reported as 58, against 56 reported as 55.
    put16(b, 0, static_cast<uint32_t>(b.size() - 2));
    b[3] = 0x10;  // DPOFUA
    put16(b, 6, static_cast<uint32_t>(descriptor.size()));
  } else {
    b[0] = static_cast<uint8_t>(b.size() - 1);
    b[2] = 0x10;
    b[3] = static_cast<uint8_t>(descriptor.size());
  }
  o.data = b;
  cut(o, allocation);
}

// Log pages: temperature (0Dh), solid state media (11h, with a wear value), background scan results
// (15h, with power-on minutes), informational exceptions (2Fh).
bool logPage(const Node& n, uint8_t code, Bytes& b) {
  switch (code) {
    case 0x00: {
      b = {0x00, 0x00, 0x00, 0x00, 0x00, 0x0D};
      // Pages 11h and 15h are listed under the same conditions as their cases below use, so the
      // list never names a page that is then refused. With both present the length is 5.
      if (n.has("wear")) b.push_back(0x11);
      if (n.has("power-on-minutes")) b.push_back(0x15);
      b.push_back(0x2F);
      put16(b, 2, static_cast<uint32_t>(b.size() - 4));
      return true;
    }
    case 0x0D:
      // Two 6-byte parameters, the current temperature (0000h) and the reference temperature
      // (0001h), make up the page length of 0Ch.
      b = {0x0D, 0, 0, 0x0C, 0, 0, 0x03, 0x02, 0, static_cast<uint8_t>(n.number("temperature", 30)),
           0, 1, 0x03, 0x02, 0, static_cast<uint8_t>(n.number("reference-temperature", 65))};
      return true;
    case 0x11:
      if (!n.has("wear")) return false;
      b = {0x11, 0, 0, 0x08, 0, 0x01, 0x03, 0x04, 0, 0, 0, static_cast<uint8_t>(n.number("wear", 0))};
      return true;
    case 0x15:
      if (!n.has("power-on-minutes")) return false;
      b = Bytes(20, 0);
      b[0] = 0x15;
      // 10h is the 4-byte parameter header plus its 12 data bytes (0Ch). Only the first four data
      // bytes, the minutes, are filled.
      put16(b, 2, 0x10);
      b[6] = 0x03;
      b[7] = 0x0C;
      put32(b, 8, static_cast<uint32_t>(n.number("power-on-minutes", 0)));
      return true;
    case 0x2F:
      // The temperature here follows "temperature" unless "ie-temperature" overrides it, so pages
      // 0Dh and 2Fh agree by default.
      b = {0x2F, 0, 0, 0x08, 0, 0, 0x03, 0x04, static_cast<uint8_t>(n.number("ie-asc", 0)),
           static_cast<uint8_t>(n.number("ie-ascq", 0)),
           static_cast<uint8_t>(n.number("ie-temperature", n.number("temperature", 30))), 0};
      return true;
    default:
      return false;
  }
}

void logSense(const Node& n, const uint8_t* c, ScsiOutcome& o) {
  const size_t allocation = (size_t(c[7]) << 8) | c[8];
  // The mask drops the page control bits, so current, threshold and default values all get the
  // same answer. SATA drives and nonzero subpages are refused before any page is built.
  if (identityOf(n).sata || c[3] != 0 || !logPage(n, c[2] & 0x3F, o.data)) return illegal(o, 0x24);
  cut(o, allocation);
}

void readCapacity(const Node& n, const uint8_t* c, bool sixteen, ScsiOutcome& o) {
  const Identity id = identityOf(n);
  // READ CAPACITY reports the last block address, not the count: 1172123568 blocks give
  // 1172123567. A count of zero or less gives 0 instead of wrapping around.
  const uint64_t last = id.blocks > 0 ? static_cast<uint64_t>(id.blocks) - 1 : 0;
  if (!sixteen) {
    o.data = Bytes(8, 0);
    // FFFFFFFFh tells the host that the address does not fit and that it should use READ
    // CAPACITY(16). This 10-byte form has no allocation length, so its 8 bytes are not cut.
    put32(o.data, 0, last > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(last));
    put32(o.data, 4, static_cast<uint32_t>(id.blockSize));
    return;
  }
  // Operation code 9Eh is shared by several service actions; only 10h, READ CAPACITY(16), is
  // answered.
  if ((c[1] & 0x1F) != 0x10) return illegal(o, 0x24);
  o.data = Bytes(32, 0);
  put64(o.data, 0, last);
  put32(o.data, 8, static_cast<uint32_t>(id.blockSize));
  cut(o, (size_t(c[10]) << 24) | (size_t(c[11]) << 16) | (size_t(c[12]) << 8) | c[13]);
}

void readDefectData(const Node& n, const uint8_t* c, ScsiOutcome& o) {
  if (identityOf(n).sata) return illegal(o, 0x20);
  const size_t allocation = (size_t(c[7]) << 8) | c[8];
  // The drive answers in the requested format unless "defect-format" forces another, which lets a
  // test return a format the host did not ask for.
  const uint8_t format = static_cast<uint8_t>(n.number("defect-format", c[2] & 0x07) & 0x07);
  const size_t size = format == 0 || format == 6 ? 4 : 8;
  const size_t count = static_cast<size_t>(n.number("defects", 0));
  // The length field has 16 bits, so a longer list is cut to whole entries: at most 65528 bytes
  // for 8-byte entries and 65532 for 4-byte ones.
  const size_t length = count * size > 0xFFFF ? 0xFFFF / size * size : count * size;
  o.data = Bytes(4 + length, 0);
  o.data[1] = static_cast<uint8_t>((c[2] & 0x18) | format);
  put16(o.data, 2, static_cast<uint32_t>(length));
  // Made-up addresses 1000, 2000, 3000 and so on. In the 8-byte formats the second half of each
  // entry stays zero. Three defects of 8 bytes give a length of 24 and 28 bytes of data.
  for (size_t i = 0; i < length / size; ++i) put32(o.data, 4 + i * size, static_cast<uint32_t>(1000 * (i + 1)));
  cut(o, allocation);
}

}  // namespace

// Returning from a case keeps the handler's outcome, while a break falls through to the invalid
// operation code reply at the end. The length checks come before the handlers because these index
// the command block directly, up to c[14] for ATA PASS-THROUGH(16).
void driveAnswer(const Node& n, const uint8_t* c, size_t length, ScsiOutcome& o) {
  const bool sata = n.get("type", "sas") == "sata";
  switch (c[0]) {
    case 0x00:  // TEST UNIT READY
      // Leaves the outcome as the caller passed it; a fresh ScsiOutcome means good status with no
      // data.
      return;
    case 0x12:
      return inquiry(n, c, o);
    case 0x1A:
      return modeSense(n, c, false, o);
    case 0x5A:
      if (length < 10) break;
      return modeSense(n, c, true, o);
    case 0x4D:
      if (length < 10) break;
      return logSense(n, c, o);
    case 0x25:
      return readCapacity(n, c, false, o);
    case 0x9E:
      if (length < 16) break;
      return readCapacity(n, c, true, o);
    case 0x37:
      if (length < 10) break;
      return readDefectData(n, c, o);
    case 0x85:
      // A SAS drive has no translation layer, so it rejects this as an unknown operation code
      // rather than as an aborted ATA command.
      if (length < 16 || !sata) break;
      return ataPassThrough(n, c, o);
    default:
      break;
  }
  illegal(o, 0x20);  // invalid command operation code
}

}  // namespace sgdev
