// Build-time generator: turns the vendor lines of a pci.ids list into the constant table compiled into
// libkiv. Usage: kivPciVendorsGen PCI_IDS OUTPUT.cpp
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "kivPCIVendors.h"

namespace {

// C++ string literal for any bytes: names may hold quotes, backslashes, "??" sequences and UTF-8.
std::string literal(const std::string& text) {
  std::string out = "\"";
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '?') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\%03o", c);  // octal escapes stop after three digits
      out += esc;
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kivPciVendorsGen PCI_IDS OUTPUT\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "kivPciVendorsGen: cannot read %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  const auto rows = kivParsePciIdsVendors(in);
  if (in.bad() || rows.empty()) {
    std::fprintf(stderr, "kivPciVendorsGen: no vendor lines read from %s\n", argv[1]);
    return 1;
  }
  const std::map<std::string, std::string> sorted(rows.begin(), rows.end());

  const std::string output = argv[2];
  const std::string temporary = output + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << "// Generated from " << argv[1] << " by kivPciVendorsGen. Do not edit.\n"
        << "#include <cstddef>\n\n"
        << "struct kivPciVendorRow {\n  const char* id;\n  const char* name;\n};\n"
        << "extern const kivPciVendorRow kivPciVendorRows[];\n"
        << "extern const size_t kivPciVendorRowCount;\n\n"
        << "const kivPciVendorRow kivPciVendorRows[] = {\n";
    for (const auto& row : sorted) out << "    {" << literal(row.first) << ", " << literal(row.second) << "},\n";
    out << "};\nconst size_t kivPciVendorRowCount = " << sorted.size() << ";\n";
    out.close();
    if (!out) {
      std::fprintf(stderr, "kivPciVendorsGen: cannot write %s\n", temporary.c_str());
      std::remove(temporary.c_str());
      return 1;
    }
  }
  if (std::rename(temporary.c_str(), output.c_str()) != 0) {
    std::fprintf(stderr, "kivPciVendorsGen: cannot create %s: %s\n", output.c_str(), std::strerror(errno));
    std::remove(temporary.c_str());
    return 1;
  }
  return 0;
}
