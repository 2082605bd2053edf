// smbiosgen: writes a binary SMBIOS device file, laid out as the ESXi SMBIOS device presents it (the
// 31-byte SMBIOS 2.x "_SM_" entry point, then the structure table right behind it), from a small
// readable description. A stand-in for tests and the demo; never installed with the product.
//
// Usage: smbiosgen DESCRIPTION OUTPUT     ("-" reads standard input / writes standard output)
//
// Description format: one record per line; blank lines and lines whose first non-blank character is
// '#' are ignored. A line is a record kind followed by key=value pairs separated by blanks. A value is
// either bare (no blanks) or double-quoted with the escapes \" \\ \t \n and \xHH. Numbers are decimal
// or 0x-prefixed hexadecimal. Structures are written in the order of their lines.
//
// Text fields: a non-empty text is appended to the structure's string set and referenced by its
// number; an empty text ("") or a missing key gives string number 0; a bare @N writes the string
// number N without adding a string (to reference strings that do not exist).
//
// Every structure kind accepts handle=N (default: one more than the previous structure's handle,
// starting at 0) and length=N, the formatted length written at offset 01h (the formatted area is cut
// or zero-padded to it; default: the kind's full SMBIOS 2.8 length).
//
//   entry   version=2.8            SMBIOS version in the entry point (major.minor)
//           table-length=N         declared structure table length (default: the real length)
//           anchor-offset=N        zero bytes written before the entry point (default 0)
//           ep-length=N            entry point length byte (default 31; the table still starts at 31)
//   system  (type 1, length 27) manufacturer= product= version= serial= sku= family= (texts)
//           uuid=xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx (stored in the SMBIOS 2.6 byte order)
//           uuid-raw=32 hex digits (bytes 08h-17h in stored order)    wakeup=N (default 6)
//   slot    (type 9, length 17) designation= (text) type=N (default 0xB6, PCIe Gen3 x16)
//           width=N (default 0x0D, x16) usage=available|in-use|unknown|N (default in-use)
//           slot-length=short|long|N (default long) id=N char1=N (default 0x04) char2=N (default 0x01)
//           segment=N bus=N device=N function=N (default 0) or devfn=N; a slot without an address
//           conventionally has segment=0xffff bus=0xff devfn=0xff
//   onboard (type 41, length 11) designation= (text) type=other|unknown|video|scsi|ethernet|sound|
//           pata|sata|sas|N (default ethernet) enabled=yes|no (default yes) instance=N (default 1)
//           segment=N bus=N device=N function=N or devfn=N
//   raw     type=N data="hex bytes after the 4-byte header" string=text (repeatable, in order)
//   end     end-of-table structure (type 127). Appended after the last line when no line has one.
//
// Exit status: 0 written; 1 bad description (message with the line number on standard error);
// 2 usage or file error.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct DescriptionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Field {
  std::string value;
  bool quoted = false;
};

struct Line {
  int number = 0;
  std::string kind;
  std::multimap<std::string, Field> fields;
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Line tokenize(const std::string& text, int number) {
  Line line;
  line.number = number;
  size_t i = 0;
  auto skipBlanks = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) ++i;
  };
  skipBlanks();
  while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\r') line.kind += text[i++];
  for (;;) {
    skipBlanks();
    if (i >= text.size()) break;
    std::string key;
    while (i < text.size() && text[i] != '=' && text[i] != ' ' && text[i] != '\t') key += text[i++];
    if (i >= text.size() || text[i] != '=' || key.empty())
      throw DescriptionError("expected key=value, found \"" + key + "\"");
    ++i;
    Field field;
    if (i < text.size() && text[i] == '"') {
      field.quoted = true;
      ++i;
      bool closed = false;
      while (i < text.size()) {
        char c = text[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c != '\\') {
          field.value += c;
          continue;
        }
        if (i >= text.size()) break;
        char e = text[i++];
        switch (e) {
          case '"': field.value += '"'; break;
          case '\\': field.value += '\\'; break;
          case 't': field.value += '\t'; break;
          case 'n': field.value += '\n'; break;
          case 'x': {
            int hi = i < text.size() ? hexDigit(text[i]) : -1;
            int lo = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
            if (hi < 0 || lo < 0) throw DescriptionError("bad \\x escape in value of " + key);
            field.value += static_cast<char>(hi * 16 + lo);
            i += 2;
            break;
          }
          default: throw DescriptionError(std::string("unknown escape \\") + e + " in value of " + key);
        }
      }
      if (!closed) throw DescriptionError("unterminated quoted value of " + key);
    } else {
      while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\r') field.value += text[i++];
    }
    line.fields.emplace(key, field);
  }
  return line;
}

class Record {
 public:
  explicit Record(const Line& line) : line_(line) {}

  bool has(const std::string& key) const { return line_.fields.count(key) != 0; }

  unsigned long number(const std::string& key, unsigned long fallback, unsigned long max) {
    auto it = line_.fields.find(key);
    if (it == line_.fields.end()) return fallback;
    used_[key] = true;
    return parseNumber(key, it->second.value, max);
  }

  unsigned long parseNumber(const std::string& key, const std::string& v, unsigned long max) const {
    errno = 0;
    char* end = nullptr;
    const unsigned long n = std::strtoul(v.c_str(), &end, 0);
    if (v.empty() || v[0] == '-' || *end != '\0' || errno != 0 || n > max)
      throw DescriptionError("bad value \"" + v + "\" for " + key + " (at most " + std::to_string(max) + ")");
    return n;
  }

  unsigned long choice(const std::string& key, unsigned long fallback,
                       const std::map<std::string, unsigned long>& names, unsigned long max) {
    auto it = line_.fields.find(key);
    if (it == line_.fields.end()) return fallback;
    used_[key] = true;
    auto named = names.find(it->second.value);
    if (named != names.end()) return named->second;
    return parseNumber(key, it->second.value, max);
  }

  // String number for a text field, adding the text to the string set.
  uint8_t text(const std::string& key, std::vector<std::string>& strings) {
    auto it = line_.fields.find(key);
    if (it == line_.fields.end()) return 0;
    used_[key] = true;
    return addString(key, it->second, strings);
  }

  std::vector<Field> all(const std::string& key) {
    std::vector<Field> values;
    auto range = line_.fields.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) values.push_back(it->second);
    if (!values.empty()) used_[key] = true;
    return values;
  }

  std::string raw(const std::string& key) {
    auto it = line_.fields.find(key);
    if (it == line_.fields.end()) return std::string();
    used_[key] = true;
    return it->second.value;
  }

  static uint8_t addString(const std::string& key, const Field& f, std::vector<std::string>& strings) {
    if (!f.quoted && f.value.size() > 1 && f.value[0] == '@') {
      char* end = nullptr;
      unsigned long n = std::strtoul(f.value.c_str() + 1, &end, 10);
      if (*end != '\0' || n > 255) throw DescriptionError("bad string number " + f.value + " for " + key);
      return static_cast<uint8_t>(n);
    }
    if (f.value.empty()) return 0;
    if (f.value.find('\0') != std::string::npos) throw DescriptionError("NUL inside the text of " + key);
    if (strings.size() >= 255) throw DescriptionError("more than 255 strings in one structure");
    strings.push_back(f.value);
    return static_cast<uint8_t>(strings.size());
  }

  // Every key of the line must have been understood: a typo must not pass silently.
  void checkAllUsed() const {
    for (const auto& f : line_.fields)
      if (!used_.count(f.first)) throw DescriptionError("unknown key " + f.first + " for " + line_.kind);
  }

 private:
  const Line& line_;
  std::map<std::string, bool> used_;
};

void put16(Bytes& b, unsigned v) {
  b.push_back(v & 0xff);
  b.push_back((v >> 8) & 0xff);
}

Bytes parseHex(const std::string& text, const std::string& key) {
  Bytes out;
  int pending = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '-' || c == ',') continue;
    int d = hexDigit(c);
    if (d < 0) throw DescriptionError("bad hex digit '" + std::string(1, c) + "' in " + key);
    if (pending < 0) {
      pending = d;
    } else {
      out.push_back(static_cast<uint8_t>(pending * 16 + d));
      pending = -1;
    }
  }
  if (pending >= 0) throw DescriptionError("odd number of hex digits in " + key);
  return out;
}

Bytes uuidBytes(Record& r) {
  if (r.has("uuid-raw")) {
    Bytes b = parseHex(r.raw("uuid-raw"), "uuid-raw");
    if (b.size() != 16) throw DescriptionError("uuid-raw needs 16 bytes");
    return b;
  }
  if (!r.has("uuid")) return Bytes(16, 0xff);  // "not present"
  const std::string text = r.raw("uuid");
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
    throw DescriptionError("uuid must look like xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx");
  Bytes b = parseHex(text, "uuid");
  if (b.size() != 16) throw DescriptionError("uuid needs 32 hex digits");
  // SMBIOS 2.6 and later store the first three fields little-endian.
  std::swap(b[0], b[3]);
  std::swap(b[1], b[2]);
  std::swap(b[4], b[5]);
  std::swap(b[6], b[7]);
  return b;
}

// Device/function byte from device= and function=, or devfn= as one byte.
uint8_t devfn(Record& r) {
  if (r.has("devfn")) {
    if (r.has("device") || r.has("function")) throw DescriptionError("give devfn or device/function, not both");
    return static_cast<uint8_t>(r.number("devfn", 0, 0xff));
  }
  const unsigned long device = r.number("device", 0, 31);
  const unsigned long function = r.number("function", 0, 7);
  return static_cast<uint8_t>((device << 3) | function);
}

struct Structure {
  uint8_t type = 0;
  unsigned handle = 0;
  Bytes formatted;  // after the 4-byte header
  std::vector<std::string> strings;
  unsigned length = 0;  // formatted length to write
};

Bytes serialise(const Structure& s) {
  Bytes body = s.formatted;
  body.resize(s.length - 4, 0);
  Bytes out{s.type, static_cast<uint8_t>(s.length)};
  put16(out, s.handle);
  out.insert(out.end(), body.begin(), body.end());
  for (const auto& str : s.strings) {
    out.insert(out.end(), str.begin(), str.end());
    out.push_back(0);
  }
  if (s.strings.empty()) out.push_back(0);
  out.push_back(0);
  return out;
}

struct Entry {
  unsigned major = 2, minor = 8;
  long tableLength = -1;
  unsigned long anchorOffset = 0;
  unsigned epLength = 31;
};

struct Description {
  Entry entry;
  std::vector<Structure> structures;
};

Description parse(std::istream& in) {
  Description d;
  std::string text;
  int number = 0;
  unsigned nextHandle = 0;
  bool haveEnd = false;
  bool haveEntry = false;
  while (std::getline(in, text)) {
    ++number;
    size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos || text[first] == '#') continue;
    try {
      Line line = tokenize(text, number);
      Record r(line);
      if (line.kind == "entry") {
        if (haveEntry) throw DescriptionError("more than one entry line");
        haveEntry = true;
        if (r.has("version")) {
          const std::string v = r.raw("version");
          unsigned major = 0, minor = 0;
          char extra = 0;
          if (std::sscanf(v.c_str(), "%u.%u%c", &major, &minor, &extra) != 2 || major > 255 || minor > 255)
            throw DescriptionError("version must be major.minor");
          d.entry.major = major;
          d.entry.minor = minor;
        }
        if (r.has("table-length")) d.entry.tableLength = static_cast<long>(r.number("table-length", 0, 0xffff));
        d.entry.anchorOffset = r.number("anchor-offset", 0, 1 << 20);
        d.entry.epLength = static_cast<unsigned>(r.number("ep-length", 31, 0xff));
        r.checkAllUsed();
        continue;
      }
      Structure s;
      s.handle = static_cast<unsigned>(r.number("handle", nextHandle, 0xffff));
      unsigned fullLength = 0;
      if (line.kind == "system") {
        s.type = 1;
        fullLength = 27;
        Bytes& b = s.formatted;
        b.push_back(r.text("manufacturer", s.strings));
        b.push_back(r.text("product", s.strings));
        b.push_back(r.text("version", s.strings));
        b.push_back(r.text("serial", s.strings));
        Bytes uuid = uuidBytes(r);
        b.insert(b.end(), uuid.begin(), uuid.end());
        b.push_back(static_cast<uint8_t>(r.number("wakeup", 6, 0xff)));
        b.push_back(r.text("sku", s.strings));
        b.push_back(r.text("family", s.strings));
      } else if (line.kind == "slot") {
        s.type = 9;
        fullLength = 17;
        Bytes& b = s.formatted;
        b.push_back(r.text("designation", s.strings));
        b.push_back(static_cast<uint8_t>(r.number("type", 0xB6, 0xff)));
        b.push_back(static_cast<uint8_t>(r.number("width", 0x0D, 0xff)));
        b.push_back(static_cast<uint8_t>(
            r.choice("usage", 4, {{"other", 1}, {"unknown", 2}, {"available", 3}, {"in-use", 4}}, 0xff)));
        b.push_back(static_cast<uint8_t>(r.choice("slot-length", 4, {{"short", 3}, {"long", 4}}, 0xff)));
        put16(b, static_cast<unsigned>(r.number("id", 0, 0xffff)));
        b.push_back(static_cast<uint8_t>(r.number("char1", 0x04, 0xff)));
        b.push_back(static_cast<uint8_t>(r.number("char2", 0x01, 0xff)));
        put16(b, static_cast<unsigned>(r.number("segment", 0, 0xffff)));
        b.push_back(static_cast<uint8_t>(r.number("bus", 0, 0xff)));
        b.push_back(devfn(r));
      } else if (line.kind == "onboard") {
        s.type = 41;
        fullLength = 11;
        Bytes& b = s.formatted;
        b.push_back(r.text("designation", s.strings));
        const unsigned long type = r.choice(
            "type", 5,
            {{"other", 1}, {"unknown", 2}, {"video", 3}, {"scsi", 4}, {"ethernet", 5}, {"token-ring", 6},
             {"sound", 7}, {"pata", 8}, {"sata", 9}, {"sas", 10}},
            0x7f);
        const unsigned long enabled = r.choice("enabled", 1, {{"yes", 1}, {"no", 0}}, 1);
        b.push_back(static_cast<uint8_t>(type | (enabled << 7)));
        b.push_back(static_cast<uint8_t>(r.number("instance", 1, 0xff)));
        put16(b, static_cast<unsigned>(r.number("segment", 0, 0xffff)));
        b.push_back(static_cast<uint8_t>(r.number("bus", 0, 0xff)));
        b.push_back(devfn(r));
      } else if (line.kind == "raw") {
        if (!r.has("type")) throw DescriptionError("raw needs type=");
        s.type = static_cast<uint8_t>(r.number("type", 0, 0xff));
        s.formatted = parseHex(r.raw("data"), "data");
        for (const Field& f : r.all("string")) {
          if (f.value.empty()) throw DescriptionError("empty string in raw (it would end the string set)");
          Record::addString("string", f, s.strings);
        }
        if (s.formatted.size() + 4 > 255) throw DescriptionError("raw data longer than 251 bytes");
        fullLength = static_cast<unsigned>(s.formatted.size() + 4);
      } else if (line.kind == "end") {
        s.type = 127;
        fullLength = 4;
        haveEnd = true;
      } else {
        throw DescriptionError("unknown record kind \"" + line.kind + "\"");
      }
      s.length = static_cast<unsigned>(r.number("length", fullLength, 0xff));
      if (s.length < 4) throw DescriptionError("length below the 4-byte header");
      r.checkAllUsed();
      nextHandle = (s.handle + 1) & 0xffff;
      d.structures.push_back(std::move(s));
    } catch (const DescriptionError& e) {
      throw DescriptionError("line " + std::to_string(number) + ": " + e.what());
    }
  }
  if (!haveEnd) {
    Structure end;
    end.type = 127;
    end.handle = nextHandle;
    end.length = 4;
    d.structures.push_back(end);
  }
  return d;
}

uint8_t checksum(const uint8_t* p, size_t n) {
  unsigned sum = 0;
  for (size_t i = 0; i < n; ++i) sum += p[i];
  return static_cast<uint8_t>(-sum);
}

Bytes build(const Description& d) {
  Bytes table;
  size_t largest = 0;
  for (const auto& s : d.structures) {
    Bytes b = serialise(s);
    largest = std::max(largest, b.size());
    table.insert(table.end(), b.begin(), b.end());
  }
  if (table.size() > 0xffff) throw DescriptionError("table longer than 65535 bytes");
  const unsigned declared = d.entry.tableLength >= 0 ? unsigned(d.entry.tableLength) : unsigned(table.size());

  Bytes ep(31, 0);
  std::memcpy(ep.data(), "_SM_", 4);
  ep[0x05] = static_cast<uint8_t>(d.entry.epLength);
  ep[0x06] = static_cast<uint8_t>(d.entry.major);
  ep[0x07] = static_cast<uint8_t>(d.entry.minor);
  ep[0x08] = largest & 0xff;
  ep[0x09] = (largest >> 8) & 0xff;
  std::memcpy(ep.data() + 0x10, "_DMI_", 5);
  ep[0x16] = declared & 0xff;
  ep[0x17] = (declared >> 8) & 0xff;
  // Table address: its offset in this file (the ESXi device hands out the table, not memory).
  const unsigned long address = d.entry.anchorOffset + ep.size();
  for (size_t i = 0; i < 4; ++i) ep[0x18 + i] = (address >> (8 * i)) & 0xff;
  ep[0x1C] = d.structures.size() & 0xff;
  ep[0x1D] = (d.structures.size() >> 8) & 0xff;
  ep[0x1E] = static_cast<uint8_t>(((d.entry.major & 0xf) << 4) | (d.entry.minor & 0xf));
  ep[0x15] = checksum(ep.data() + 0x10, 0x0F);
  ep[0x04] = checksum(ep.data(), ep.size());

  Bytes out(d.entry.anchorOffset, 0);
  out.insert(out.end(), ep.begin(), ep.end());
  out.insert(out.end(), table.begin(), table.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: smbiosgen DESCRIPTION OUTPUT   (\"-\" for standard input/output)\n");
    return 2;
  }
  const std::string inPath = argv[1], outPath = argv[2];
  std::ifstream file;
  std::istream* in = &std::cin;
  if (inPath != "-") {
    file.open(inPath);
    if (!file) {
      std::fprintf(stderr, "smbiosgen: cannot read %s: %s\n", inPath.c_str(), std::strerror(errno));
      return 2;
    }
    in = &file;
  }
  Bytes image;
  try {
    image = build(parse(*in));
  } catch (const DescriptionError& e) {
    std::fprintf(stderr, "smbiosgen: %s: %s\n", inPath.c_str(), e.what());
    return 1;
  }
  FILE* out = outPath == "-" ? stdout : std::fopen(outPath.c_str(), "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "smbiosgen: cannot write %s: %s\n", outPath.c_str(), std::strerror(errno));
    return 2;
  }
  const bool ok = std::fwrite(image.data(), 1, image.size(), out) == image.size();
  const bool closed = (out == stdout) ? std::fflush(out) == 0 : std::fclose(out) == 0;
  if (!ok || !closed) {
    std::fprintf(stderr, "smbiosgen: writing %s failed: %s\n", outPath.c_str(), std::strerror(errno));
    return 2;
  }
  return 0;
}
