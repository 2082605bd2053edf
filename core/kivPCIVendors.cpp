#include "kivPCIVendors.h"

#include <cstddef>

// Rows generated from pci.ids at build time (generated/kivPCIVendorsTable.cpp), in key order. Plain
// constant arrays, so they are ready before any constructor of the library runs.
struct kivPciVendorRow {
  const char* id;
  const char* name;
};
extern const kivPciVendorRow kivPciVendorRows[];
extern const size_t kivPciVendorRowCount;

namespace {

std::map<std::string, std::string> buildVendorMap() {
  std::map<std::string, std::string> m;
  for (size_t i = 0; i < kivPciVendorRowCount; ++i)
    m.emplace_hint(m.end(), kivPciVendorRows[i].id, kivPciVendorRows[i].name);
  return m;
}

}  // namespace

const std::map<std::string, std::string> kivPCIVendorsMap = buildVendorMap();
