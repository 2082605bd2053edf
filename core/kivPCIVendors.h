#pragma once
// PCI vendor names by vendor ID, from the public PCI ID list (pci.ids) compiled into the library at
// build time. Keys are exactly four lower-case hexadecimal digits ("1000", "10df"); values are the
// names as the list gives them on its vendor lines. "ffff" (the invalid ID) is not in the map.
#include <istream>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Filled once while the library is loaded and never changed: it is const so that no reader can insert
// through operator[]; look names up with find().
extern const std::map<std::string, std::string> kivPCIVendorsMap;

// Vendor lines of a pci.ids list, in list order: (four lower-case hex digits, name). Device,
// subsystem, class and comment lines are skipped, so is the invalid ID "ffff"; a repeated ID keeps its
// first name. Trailing blanks and carriage returns are not part of a name.
std::vector<std::pair<std::string, std::string>> kivParsePciIdsVendors(std::istream& in);
