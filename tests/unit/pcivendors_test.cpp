// The compiled-in PCI vendor table and the pci.ids parser it was generated with.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "kivPCIVendors.h"
#include "kivPCIVendorsSource.h"

namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

// A line gives a row when it starts with exactly four lower-case hex digits, followed by a
// separator and a name. So "1000" followed by two blanks gives nothing, having no name, while
// "abcd" with a tab as separator is accepted.
TEST(PciIdsParser, TakesVendorLinesOnly) {
  const struct {
    const char* name;
    const char* text;
    // Compared as a whole vector, so order and number count too: a second row for the repeated
    // 8086 would fail the case.
    Rows rows;
  } cases[] = {
      {"vendor, devices and subsystems",
       "# comment 1000  not a vendor\n"
       "1000  Broadcom / LSI\n"
       "\t0001  53c810\n"
       "\t\t1000 1000  LSI53C810AE PCI to SCSI I/O Processor\n"
       "10df  Emulex Corporation\n",
       {{"1000", "Broadcom / LSI"}, {"10df", "Emulex Corporation"}}},
      {"classes are not vendors",
       "fffe  VMWare Inc (temporary ID)\nC 00  Unclassified device\n\t00  Non-VGA unclassified device\n",
       {{"fffe", "VMWare Inc (temporary ID)"}}},
      {"the invalid ID is left out", "ffff  Illegal Vendor ID\n0001  SafeNet (wrong ID)\n",
       {{"0001", "SafeNet (wrong ID)"}}},
      {"names kept as written, trailing blanks and CR dropped",
       "1052  ?Young Micro Systems  \r\n15cf  Hilscher Gesellschaft f\xc3\xbcr Systemautomation mbH\n",
       {{"1052", "?Young Micro Systems"}, {"15cf", "Hilscher Gesellschaft f\xc3\xbcr Systemautomation mbH"}}},
      {"malformed vendor lines skipped",
       "10DF  Upper case\n100  Short\n10df5 Too long\n1000\n1000  \nabcd\tTab separated\n",
       {{"abcd", "Tab separated"}}},
      {"a repeated ID keeps its first name", "8086  Intel Corporation\n8086  Other\n",
       {{"8086", "Intel Corporation"}}},
      {"empty input", "", {}},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    EXPECT_EQ(kivParsePciIdsVendors(in), c.rows) << c.name;
  }
}

TEST(PciVendorsMap, LookupsMatchWholeLowerCaseKeysOnly) {
  // Taken before the lookups and compared after them, to show that looking up a missing key adds
  // no entry.
  const size_t size = kivPCIVendorsMap.size();
  const struct {
    const char* key;
    const char* name;  // nullptr: no entry
  } cases[] = {
      {"1000", "Broadcom / LSI"},
      {"10df", "Emulex Corporation"},
      {"0001", "SafeNet (wrong ID)"},
      {"fffe", "VMWare Inc (temporary ID)"},
      {"8086", "Intel Corporation"},
      {"0x1000", nullptr},
      {"1000 ", nullptr},
      {"10DF", nullptr},
      {"100", nullptr},
      {"ffff", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto it = kivPCIVendorsMap.find(c.key);
    if (c.name == nullptr) {
      EXPECT_EQ(it, kivPCIVendorsMap.end()) << "'" << c.key << "'";
    } else {
      // Fatal, unlike the check for absent keys, because the next line dereferences the iterator.
      ASSERT_NE(it, kivPCIVendorsMap.end()) << c.key;
      EXPECT_EQ(it->second, c.name);
    }
  }
  EXPECT_EQ(kivPCIVendorsMap.size(), size);
  // For lower-case hex keys of equal length, text order is numeric order, so these are the lowest
  // and highest IDs. "ffff" would sort after "fffe", so the last key also shows that it was left
  // out.
  EXPECT_EQ(kivPCIVendorsMap.begin()->first, "0001");
  EXPECT_EQ(kivPCIVendorsMap.rbegin()->first, "fffe");
}

// The table holds every vendor line of the list it was built from, checked with a reading of the
// list that does not share the parser's code.
TEST(PciVendorsMap, HoldsEveryVendorLineOfTheList) {
  std::ifstream list(KIV_PCI_IDS_PATH);
  ASSERT_TRUE(list) << KIV_PCI_IDS_PATH;
  // Anchored at the line start with exactly two blanks after the ID, which passes over comments,
  // tab-indented device lines and class lines such as "C 00". For "1000  Broadcom / LSI" the
  // groups are "1000" and "Broadcom / LSI".
  const std::regex vendorLine("^([0-9a-f]{4})  (.*)$");
  std::set<std::string> ids;
  size_t iTuner = 0;
  std::string line;
  while (std::getline(list, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, vendorLine) || m[1] == "ffff") continue;
    ids.insert(m[1]);
    auto it = kivPCIVendorsMap.find(m[1]);
    ASSERT_NE(it, kivPCIVendorsMap.end()) << line;
    EXPECT_EQ(it->second, m[2].str());
    if (m[2] == "iTuner") ++iTuner;
  }
  // Guards against a list in which hardly a line matches, since the checks inside the loop would
  // then pass without testing much.
  EXPECT_GT(ids.size(), 2000u);
  // The loop has shown that each listed ID is in the table; equal counts now show that the table
  // holds no others.
  EXPECT_EQ(kivPCIVendorsMap.size(), ids.size());
  size_t named = 0;
  // Each comparison adds 0 or 1, giving the number of rows with this name.
  for (const auto& row : kivPCIVendorsMap) named += row.second == "iTuner";
  EXPECT_EQ(named, iTuner);
  EXPECT_GT(iTuner, 1u);  // several IDs share one name
}

}  // namespace
