// The network manager's port list and inventory JSON: the adapter list of "localcli network nic
// list" split into rows in memory, one record per row, one JSON element per record.
#include <cctype>
#include <string>
#include <vector>

#include "NICPhysicalAdapter.h"
#include "NICResourceManager.h"
#include "kivCommand.h"
#include "kivLogFormat.h"

namespace {

const char* const kTag = "NIC_RM";
constexpr size_t kColumns = 10;

// Splits a line at white space: the first nine words are columns 1 to 9, the rest, joined by single
// blanks, column 10 (the description).
std::vector<std::string> columnsOf(const std::string& line) {
  std::vector<std::string> columns;
  size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
    size_t end = pos;
    while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
    // White space at the end of a line leaves an empty word, which must not count as a column.
    if (end > pos) {
      std::string word = line.substr(pos, end - pos);
      // A line of 12 words gives 10 columns, the last one made of words 10 to 12. Runs of blanks
      // inside the description shrink to one.
      if (columns.size() < kColumns)
        columns.push_back(std::move(word));
      else
        columns.back() += " " + word;
    }
    pos = end;
  }
  return columns;
}

}  // namespace

// Returns 0 with one entry per port, possibly none, or -1 when the command fails or its output
// does not have the expected form. After -1 the rows may hold the lines split so far, so callers
// should not use them.
int NICResourceManager::getInterfaceDetails(std::vector<std::vector<std::string>>& rows) {
  rows.clear();
  kivcmd::Options options;
  options.timeoutMs = 30000;
  const kivcmd::Result result = kivcmd::runCommand({"localcli", "network", "nic", "list"}, options);
  if (!result.ok()) {
    KIV_LOG_ERROR(kTag, "Error occurred in gathering network interface information.");
    return -1;
  }
  const std::string& text = result.output;
  size_t start = 0;
  int number = 0;
  // An output without any line has no heading either: it lists nothing, not an empty host.
  do {
    size_t end = text.find('\n', start);
    // The last line may lack its newline. Either way start ends at or beyond the text size: "a\n"
    // gives one line and "a\nb" gives two, with no empty line added at the end.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (number == 1) {
      if (line.find("Name") == std::string::npos) {
        KIV_LOG_DEBUG(kTag, "Unable to find NIC information.");
        return -1;
      }
      continue;
    }
    if (number == 2) continue;  // the rule under the heading
    std::vector<std::string> columns = columnsOf(line);
    // One short line fails the whole listing instead of dropping a single port; a blank line
    // between rows counts as short too.
    if (columns.size() < kColumns) {
      KIV_LOG_DEBUG(kTag, "An error occurred while trying to fetch NIC information");
      return -1;
    }
    rows.push_back(std::move(columns));
  } while (start < text.size());
  return 0;
}

int NICResourceManager::getInventory() {
  // Cleared before the command runs, so a failed listing leaves no ports rather than old ones. No
  // lock is taken here, although other methods read this list under mlock.
  _NICInfo.clear();
  std::vector<std::vector<std::string>> rows;
  // A failed listing returns -1, while a host that lists no port returns 0 with an empty list.
  if (getInterfaceDetails(rows) != 0) return -1;
  if (rows.empty()) {
    KIV_LOG_DEBUG(kTag, "No NIC found!");
    return 0;
  }
  for (const std::vector<std::string>& row : rows) {
    PhyAdapterInventory record;
    // A negative result drops only this port; the others are still kept.
    if (NICPhysicalAdapter().discoverPhyAdapterInventory(record, row) >= 0)
      _NICInfo.push_back(record);
  }
  return 0;
}

// Shared by the inventory elements and the event data, so a field added here shows up in both.
void NICResourceManager::populateInventory(Json::Value& out, PhyAdapterInventory& record) {
  out["Model"] = record.getNICModel();
  out["SerialNumber"] = record.getSerialNumber();
  out["PartNumber"] = record.getPartNumber();
  out["FirmwareVersion"] = record.getFirmVersion();
  out["MACAddress"] = record.getMACAddress();
  out["SpeedMbps"] = record.getSpeed();
  out["Manufacturer"] = record.getManufacturer();
  Json::Value oem(Json::objectValue);
  oem["DeviceName"] = record.getDeviceName();
  oem["Description"] = record.getPCIDescription();
  oem["PhysicalLocation"] = record.getPhyLocation();
  out["Oem"] = oem;
}

void NICResourceManager::createJsonStringUsingJsonCpp() {
  std::vector<Json::Value> elements;
  elements.reserve(_NICInfo.size());
  const bool debug = kivlog::enabled(kivlog::Level::Debug);
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  for (size_t i = 0; i < _NICInfo.size(); ++i) {
    // A copy, because populateInventory takes a modifiable reference and the list itself should
    // stay untouched.
    PhyAdapterInventory record = _NICInfo[i];
    Json::Value element(Json::objectValue);
    populateInventory(element, record);
    Json::Value status(Json::objectValue);
    status["State"] = record.getState();
    status["Health"] = record.getHealth();
    element["Status"] = status;
    // Tested here so that the element is not turned into text for each port when debug logging is
    // off. It has to precede the move below, which empties the element.
    if (debug)
      KIV_LOG_DEBUG(kTag, "Printing Ethernet Instance %zu:    %s", i,
                    Json::writeString(writer, element).c_str());
    elements.push_back(std::move(element));
  }
  // Publishes a new list instead of changing the old one, so a holder of the earlier pointer keeps
  // a complete list. Without ports the result is an empty list, not a null pointer.
  NICInventory = std::make_shared<const std::vector<Json::Value>>(std::move(elements));
}
