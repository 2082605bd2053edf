// Parser of the pci.ids vendor lines. Built into libkiv and into the build-time table generator, so it
// depends on nothing else of the library.
#include <set>

#include "kivPCIVendors.h"

namespace {

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::vector<std::pair<std::string, std::string>> kivParsePciIdsVendors(std::istream& in) {
  std::vector<std::pair<std::string, std::string>> rows;
  std::set<std::string> seen;
  std::string line;
  while (std::getline(in, line)) {
    // Vendor lines are "vvvv  name" at column 0; devices and subsystems are indented with tabs,
    // classes start with "C ", comments with '#'.
    if (line.size() < 6) continue;
    bool hex = true;
    for (size_t i = 0; i < 4; ++i) hex = hex && isLowerHex(line[i]);
    if (!hex || (line[4] != ' ' && line[4] != '\t')) continue;
    size_t start = line.find_first_not_of(" \t", 4);
    size_t end = line.find_last_not_of(" \t\r");
    if (start == std::string::npos || end < start) continue;
    std::string id = line.substr(0, 4);
    if (id == "ffff" || !seen.insert(id).second) continue;
    rows.emplace_back(std::move(id), line.substr(start, end - start + 1));
  }
  return rows;
}
