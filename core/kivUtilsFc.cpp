// Fibre Channel name maps: VMkernel adapter name -> PCI address from the PCI list, and FC node name
// -> VMkernel adapter name from the storage SAN list.
//
// The command output is filtered and read in-process: no shell line and no scratch file in the
// install tmp directory, so nothing outside can plant or redirect what is read.
#include <string>
#include <vector>

#include "Logger.h"
#include "kivCommand.h"
#include "kivLogFormat.h"
#include "kivUtils.h"

using CPlusPlusLogging::Logger;

std::map<std::string, std::pair<std::string, std::string>> kivUtils::fcGeoIDMap;
std::map<std::string, std::string> kivUtils::fcNameMap;

namespace {

const char* const kTag = "KIV_UTILS";
const char* const kNotAvailable = "NotAvailable";

// The lines of `output` that contain one of the markers (what "grep -e A -e B" selects), without
// their line breaks.
std::vector<std::string> selectLines(const std::string& output, const char* a, const char* b,
                                     bool fieldLinesOnly) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < output.size()) {
    std::size_t nl = output.find('\n', pos);
    std::string line = output.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? output.size() : nl + 1;
    if (fieldLinesOnly && !kivUtils::isFieldLine(line)) continue;
    if (line.find(a) != std::string::npos || line.find(b) != std::string::npos)
      lines.push_back(line);
  }
  return lines;
}

// The line from the second character after its first colon to its end; empty when it ends before.
std::string afterColon(const std::string& line) {
  std::size_t colon = line.find(':');
  if (colon == std::string::npos || colon + 2 > line.size()) return std::string();
  return line.substr(colon + 2);
}

enum class ListRun { Failed, Exited0, ExitedNonZero };

// A list command that ran to its end gives its output, whatever its exit status: real hosts end the
// SAN list with status 1 when a field cannot be read and still print every adapter. The status is
// logged; the caller then takes only well-formed fields.
ListRun runList(const std::vector<std::string>& argv, std::string& output) {
  auto result = kivcmd::runCommand(argv);
  output = result.output;
  if (!result.started || result.timedOut || !result.exited) return ListRun::Failed;
  if (result.exitCode == 0) return ListRun::Exited0;
  std::string command;
  for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
  KIV_LOG_WARNING(kTag, "%s: %s; its well-formed fields are used.", command.c_str(),
                  kivcmd::describe(result).c_str());
  return ListRun::ExitedNonZero;
}

}  // namespace

bool kivUtils::fillFcInfoMap(const std::string& pciListOutput, bool fieldLinesOnly) {
  const std::vector<std::string> lines =
      selectLines(pciListOutput, "Address: ", "VMkernel Name:", fieldLinesOnly);
  if (lines.empty()) return false;
  std::string address, name;
  bool paired = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (i == 0 && line.find("Address: ") == std::string::npos) {
      Logger::getInstance()->debug("Unable to find FC topology information.", kTag, 1469);
      break;
    }
    if (paired) {
      address.clear();
      name.clear();
    }
    // Every address line replaces the address, also "Dependent Device Address:" of ESXi 8.
    if (line.find("Address: ") != std::string::npos) address = afterColon(line);
    if (line.find("VMkernel Name:") != std::string::npos) {
      std::size_t v = line.find(" v");
      if (v != std::string::npos) name = line.substr(v + 1);
    }
    if (!address.empty() && !name.empty()) {
      fcGeoIDMap[name] = std::make_pair(address, name);
      paired = true;
    } else {
      paired = false;
    }
  }
  return true;
}

bool kivUtils::fillFcNameMap(const std::string& sanListOutput, bool fieldLinesOnly) {
  const std::vector<std::string> lines =
      selectLines(sanListOutput, "Adapter: ", "Node Name:", fieldLinesOnly);
  if (lines.empty()) return false;
  std::string adapter, node;
  bool paired = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (i == 0 && line.find("Adapter: ") == std::string::npos) {
      Logger::getInstance()->debug("Unable to find localcli storage SAN information.", kTag, 1568);
      break;
    }
    if (paired) {
      adapter.clear();
      node.clear();
    }
    if (line.find("Adapter: ") != std::string::npos) adapter = afterColon(line);
    if (line.find("Node Name:") != std::string::npos) node = afterColon(line);
    if (!adapter.empty() && !node.empty()) {
      paired = true;
      // An adapter the hardware map does not know is dropped.
      if (OsNameInHardwarePciList(adapter)) fcNameMap[node] = adapter;
    } else {
      paired = false;
    }
  }
  return true;
}

void kivUtils::initFcInfoMap() {
  std::string output;
  const ListRun run = runList({"localcli", "hardware", "pci", "list"}, output);
  if (run == ListRun::Failed || !fillFcInfoMap(output, run == ListRun::ExitedNonZero)) {
    Logger::getInstance()->error("Error occurred in gathering FC topology information.", kTag, 1447);
    return;
  }
  printFcInfoMap();
}

void kivUtils::initFcNameMap() {
  std::string output;
  const ListRun run = runList({"localcli", "storage", "san", "fc", "list"}, output);
  if (run == ListRun::Failed || !fillFcNameMap(output, run == ListRun::ExitedNonZero)) {
    Logger::getInstance()->error("Error occurred in gathering localcli storage SAN information",
                                 kTag, 1547);
    return;
  }
  printFcNameMap();
}

bool kivUtils::OsNameInHardwarePciList(std::string vmkernelName) {
  return !fcGeoIDMap.empty() && fcGeoIDMap.find(vmkernelName) != fcGeoIDMap.end();
}

std::pair<std::string, std::string> kivUtils::getFcGeoIDPciStr(std::string vmkernelName) {
  auto it = fcGeoIDMap.find(vmkernelName);
  if (it == fcGeoIDMap.end()) return std::make_pair(kNotAvailable, kNotAvailable);
  return it->second;
}

std::string kivUtils::getFcPciStr(std::string vmkernelName) {
  return getFcGeoIDPciStr(vmkernelName).first;
}

std::string kivUtils::getFcOsDevicename(std::string nodeName) {
  auto it = fcNameMap.find(nodeName);
  return it == fcNameMap.end() ? std::string(kNotAvailable) : it->second;
}

std::vector<std::string> kivUtils::getFcGeoIDInfo(std::string vmkernelName) {
  const std::string text = getFcGeoIDPciStr(vmkernelName).second;
  if (text == kNotAvailable) return {};
  std::size_t s = text.find('s');
  return {getSubStr("r", "i", text), getSubStr("i", "s", text),
          s == std::string::npos ? text : text.substr(s + 1)};
}

void kivUtils::printFcInfoMap() {
  Logger* log = Logger::getInstance();
  log->debug("-----Printing FcGEoID PCIe location map-----", kTag, 1432);
  for (const auto& entry : fcGeoIDMap)
    log->debug(entry.first + "       " + entry.second.first + "        " + entry.second.second,
               kTag, 1436);
}

void kivUtils::printFcNameMap() {
  Logger* log = Logger::getInstance();
  log->debug("-----Printing FcNameMap-----", kTag, 1513);
  for (const auto& entry : fcNameMap) log->debug(entry.first + "       " + entry.second, kTag, 1517);
}
