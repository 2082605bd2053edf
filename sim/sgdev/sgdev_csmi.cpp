// The simulated CSMI SAS controller: the controller configuration, SCSI address, connector
// information and location requests, answered from the node's fixture as a driver would: it checks
// the controller number (ENODEV for one it does not serve), takes the header's length as the size of
// the request data, and reports the outcome in the header's return code.
#include <errno.h>

#include <cstring>
#include <string>

#include "sgdev_node.h"

namespace sgdev {
namespace {

// The request data starts after these bytes. Of the header, csmiRequest reads the controller
// number at 0 and the length at 4, and writes the return code at 8.
constexpr size_t kHeader = 20;

// Header return codes.
constexpr uint32_t kSuccess = 0;
constexpr uint32_t kFailed = 1;
constexpr uint32_t kBadControlCode = 2;
constexpr uint32_t kInvalidParameter = 3;
constexpr uint32_t kNoScsiAddress = 2013;

// Goes through memcpy, as the setters below do, because fields may lie at addresses not aligned
// for their type.
uint32_t get32(const uint8_t* b) {
  uint32_t v;
  std::memcpy(&v, b, 4);
  return v;
}
void set32(uint8_t* b, uint32_t v) { std::memcpy(b, &v, 4); }
void set16(uint8_t* b, uint32_t v) {
  uint16_t s = static_cast<uint16_t>(v);
  std::memcpy(b, &s, 2);
}
// Clears the full width first so no caller bytes remain behind a short text. Text that fills the
// width is cut there and has no terminating NUL.
void setText(uint8_t* b, size_t width, const std::string& text) {
  std::memset(b, 0, width);
  std::memcpy(b, text.data(), text.size() < width ? text.size() : width);
}

// key=value words of a fixture line.
std::string field(const std::vector<std::string>& w, const std::string& key) {
  for (const std::string& s : w)
    if (s.compare(0, key.size() + 1, key + "=") == 0) return s.substr(key.size() + 1);
  return std::string();
}

// Writes at fixed offsets up to byte 127 of the data, within the 180 bytes csmiRequest demands
// beforehand. Keys missing from the fixture take the defaults given here, and extra words in pci,
// firmware or bios are ignored.
uint32_t controllerConfig(const Node& n, uint8_t* d) {
  set32(d + 0, static_cast<uint32_t>(n.number("base-io", 0)));
  set32(d + 4, static_cast<uint32_t>(n.number("base-memory", 0)));
  set32(d + 12, static_cast<uint32_t>(n.number("board-id", 0)));
  set16(d + 16, static_cast<uint32_t>(n.number("slot", 0)));
  d[18] = static_cast<uint8_t>(n.number("class", 5));   // HBA
  d[19] = static_cast<uint8_t>(n.number("io-bus", 3));  // PCI
  std::vector<std::string> pci = words(n.get("pci", "0 0 0"));
  for (size_t i = 0; i < 3 && i < pci.size(); ++i) d[20 + i] = static_cast<uint8_t>(toNumber(pci[i], 0));
  setText(d + 24, 81, n.get("serial"));
  std::vector<std::string> fw = words(n.get("firmware", "0 0 0 0"));
  for (size_t i = 0; i < 4 && i < fw.size(); ++i) set16(d + 106 + 2 * i, static_cast<uint32_t>(toNumber(fw[i], 0)));
  std::vector<std::string> bios = words(n.get("bios", "0 0 0 0"));
  for (size_t i = 0; i < 4 && i < bios.size(); ++i)
    set16(d + 114 + 2 * i, static_cast<uint32_t>(toNumber(bios[i], 0)));
  set32(d + 124, static_cast<uint32_t>(n.number("controller-flags", 1)));  // SAS HBA
  return kSuccess;
}

// "address SASADDRESS HOST PATH TARGET LUN"
uint32_t scsiAddress(const Node& n, uint8_t* d) {
  for (const std::string& line : n.all("address")) {
    std::vector<std::string> w = words(line);
    Bytes sas;
    if (w.size() < 5 || !parseHex(w[0], sas) || sas.size() != 8) continue;
    if (std::memcmp(sas.data(), d, 8) != 0) continue;
    for (size_t i = 0; i < 4; ++i) d[16 + i] = static_cast<uint8_t>(toNumber(w[1 + i], 0));
    return kSuccess;
  }
  return kNoScsiAddress;
}

// "connector PINOUT LOCATION NAME..." (at most 32)
uint32_t connectorInfo(const Node& n, uint8_t* d) {
  size_t i = 0;
  for (const std::string& line : n.all("connector")) {
    if (i == 32) break;
    std::vector<std::string> w = words(line);
    if (w.size() < 3) continue;
    // The index advances only for a usable line, so a malformed one leaves no gap. Entries are 36
    // bytes, and the limit of 32 fills exactly the 1152 bytes required for this request.
    uint8_t* c = d + 36 * i++;
    set32(c, static_cast<uint32_t>(toNumber(w[0], 0)));
    std::string name = w[2];
    for (size_t k = 3; k < w.size(); ++k) name += " " + w[k];
    setText(c + 4, 16, name);
    c[20] = static_cast<uint8_t>(toNumber(w[1], 0));
  }
  return kSuccess;
}

// "location HOST PATH TARGET LUN bay=N sas=HEX enclosure=HEX name=TEXT prefix=TEXT flags=N state=N"
uint32_t location(const Node& n, uint8_t* d, uint32_t length) {
  if (d[6] != 96) return kInvalidParameter;
  const size_t room = length >= 8 ? (length - 8) / 96 : 0;
  for (const std::string& line : n.all("location")) {
    std::vector<std::string> w = words(line);
    if (w.size() < 4) continue;
    bool match = true;
    for (size_t i = 0; i < 4; ++i) match = match && d[i] == static_cast<uint8_t>(toNumber(w[i], -1));
    if (!match) continue;
    if (room == 0) return kInvalidParameter;
    uint8_t* l = d + 8;
    set32(l, static_cast<uint32_t>(toNumber(field(w, "flags"), 0x3F)));
    Bytes sas, enclosure;
    // An absent field parses as zero bytes with success, so the length test is what prevents a
    // copy from an empty vector.
    if (parseHex(field(w, "sas"), sas) && sas.size() == 8) std::memcpy(l + 4, sas.data(), 8);
    if (parseHex(field(w, "enclosure"), enclosure) && enclosure.size() == 8)
      std::memcpy(l + 20, enclosure.data(), 8);
    setText(l + 28, 32, field(w, "name"));
    setText(l + 60, 32, field(w, "prefix"));
    l[92] = static_cast<uint8_t>(toNumber(field(w, "bay"), 0));
    l[93] = static_cast<uint8_t>(toNumber(field(w, "state"), 0));
    d[5] = 1;
    return kSuccess;
  }
  return kFailed;
}

}  // namespace

// Returns -1 with errno only when the request is refused as a whole. Once it is accepted the call
// returns 0, even when the status in the header reports a failure. The buffer must hold the
// 20-byte header plus the length it declares, since the log line reads that data too.
int csmiRequest(const Node& n, unsigned long code, uint8_t* buffer) {
  if (buffer == nullptr) {
    errno = EFAULT;
    return -1;
  }
  const uint32_t controller = get32(buffer);
  const uint32_t length = get32(buffer + 4);
  // Highest byte first, so a rule's prefix is written like the code itself: "on CC770021" matches
  // request 0xCC770021, and "on CC77" matches them all.
  const uint8_t codeBytes[4] = {static_cast<uint8_t>(code >> 24), static_cast<uint8_t>(code >> 16),
                                static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
  std::string line = "csmi code=" + hex(codeBytes, 4) + " controller=" + std::to_string(controller) +
                     " length=" + std::to_string(length);
  // The request as it arrived: the header and the data it declares (bounded, as a driver's copy is).
  const uint32_t declared = length > 65536 ? 65536 : length;
  line += " req=" + hex(buffer, kHeader + declared);

  bool served = false;
  for (const std::string& c : words(n.get("controllers", "0")))
    served = served || toNumber(c, -1) == static_cast<long>(controller);
  const Rule* rule = n.rule(codeBytes, 4);
  // An errno action in the rule replaces this value, so a fixture can choose the error for a
  // served controller as well.
  int err = served ? 0 : ENODEV;
  long returnCode = -1;
  if (rule != nullptr) {
    for (const Action& a : rule->actions) {
      if (a.kind == Action::Errno) err = static_cast<int>(a.value);
      if (a.kind == Action::ReturnCode) returnCode = a.value;
    }
  }
  if (err != 0) {
    logLine(n, line + " -> errno=" + std::to_string(err));
    errno = err;
    return -1;
  }
  uint8_t* d = buffer + kHeader;
  uint32_t status;
  struct Expected {
    unsigned long code;
    uint32_t length;
  };
  static const Expected sizes[] = {
      {0xCC770002ul, 180}, {0xCC770021ul, 20}, {0xCC770024ul, 1152}, {0xCC770025ul, 8 + 96}};
  // Stays 0 for a code outside the table, which gives kBadControlCode. The length test ahead of
  // the switch is what lets the handlers write at fixed offsets without checking each one.
  uint32_t need = 0;
  for (const auto& e : sizes)
    if (e.code == code) need = e.length;
  if (need == 0) {
    status = kBadControlCode;
  } else if (length < need) {
    status = kInvalidParameter;
  } else {
    switch (code) {
      case 0xCC770002ul:
        status = controllerConfig(n, d);
        break;
      case 0xCC770021ul:
        status = scsiAddress(n, d);
        break;
      case 0xCC770024ul:
        status = connectorInfo(n, d);
        break;
      // Only 0xCC770025 gets here, because codes missing from the table were turned away above.
      default:
        status = location(n, d, length);
        break;
    }
  }
  // Applied after the handler, so a forced return code changes the reported status while data
  // already written stays in the buffer. A negative value means no override.
  if (returnCode >= 0) status = static_cast<uint32_t>(returnCode);
  set32(buffer + 8, status);
  logLine(n, line + " -> return=" + std::to_string(status));
  return 0;
}

}  // namespace sgdev
