// Status code of one port from its link-status text and the cable line of the port's details.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "NICPhysicalAdapter.h"
#include "kivFile.h"
#include "kivLogFormat.h"
#include "kivUtils.h"
#include "platformCheck.h"

namespace {

const char* const kTag = "NIC_CTRL";

std::string lower(std::string text) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values other than
  // EOF.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

int NICPhysicalAdapter::adapterStatusFromDetails(const char* linkStatus, const std::string& details) {
  const std::string text = kivUtils::linesContaining(details, "Cable ");
  std::string cable;
  if (!text.empty()) {
    KIV_LOG_DEBUG(kTag, "Cable Type: %s", text.c_str());
    const size_t colon = text.find(':');
    // Without a colon the answer is 4 whatever the link status says, even "down".
    if (colon == std::string::npos) {
      KIV_LOG_ERROR(kTag, "Error occurred in identifying status of NIC.");
      return 4;
    }
    // Skips the colon and the blank after it: "Cable Type: FIBRE" gives "FIBRE". The bound keeps
    // substr from throwing when the colon ends the text.
    if (colon + 2 <= text.size()) cable = text.substr(colon + 2);
  }
  KIV_LOG_DEBUG(kTag, "Cable Type value: %s length %d", cable.c_str(), static_cast<int>(cable.size()));

  const std::string link = lower(linkStatus != nullptr ? linkStatus : "");
  // A blank cable value matters only for a link text outside the three known ones: "vmnic0" gives
  // 4 here, but 1 once a cable type is present.
  if (cable.find_first_not_of(" \n") == std::string::npos) {
    if (link == "down") return 3;
    if (link == "unknown") return 2;
    if (link == "up") return 1;
    return 4;
  }
  if (link == "down") return 3;
  if (link == "unknown") return 2;
  return 1;
}

// The scratch file serves one call, so a repeat without a new file is judged by link status alone.
int NICPhysicalAdapter::get_adapter_status(char* linkStatus) {
  const std::string scratch = platformCheck::getDirectoryPath() + "/tmp/kiv_nicAddDetails.txt";
  // The details are read here, not through a shell: a missing file has no cable line.
  std::string details;
  kivfile::readFile(scratch, details);
  const int code = adapterStatusFromDetails(linkStatus, details);
  ::unlink(scratch.c_str());
  return code;
}
