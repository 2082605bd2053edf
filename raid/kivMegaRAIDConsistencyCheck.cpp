// Consistency checks of MegaRAID volumes and the texts of every MegaRAID event. A check reports
// errors during a pass and ends it in one of several ways; one volume event is raised per end of a
// pass, only when the result differs from the last one, with the first error text of the pass. The
// state lives in the volume record, so it spans inventory rebuilds.
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "Logger.h"
#include "kivLogFormat.h"
#include "kivMegaRAIDController.h"

namespace {

constexpr const char* TAG = "STOR_MR";
const char* const kClosing = ". Please refer to MegaRAID Software User Guide for further details.";

// Results of a check, as the volume record stores them.
enum CheckResult : int {
  kNoResult = 0,
  kPassedClean = 1,   // 58 without an error in the pass
  kFoundErrors = 2,   // 58 after an error in the pass, or 59
  kAborted = 3,       // 56
  kFailed = 4,        // 61
  kOtherFailure = 5,  // 62
};

bool isCheckCode(uint32_t code) {
  switch (code) {
    case 14: case 56: case 57: case 58: case 59: case 60: case 61: case 62: case 63: case 64: case 65:
    case 66: case 198: case 327: case 407: case 408: case 414:
      return true;
    default:
      return false;
  }
}

const char* yesNo(bool value) { return value ? "true" : "false"; }

}  // namespace

template <typename T>
std::string int_to_hex(T value) {
  std::ostringstream out;
  out << "0x" << std::setfill('0') << std::setw(4) << std::hex << value;
  return out.str();
}

template std::string int_to_hex<int>(int value);

std::string kivMegaRAIDController::getAddEventInfo(const KIV_SAS_EVENT_DETAIL* event) {
  return "[Msg # " + int_to_hex<int>(static_cast<int>(event->eventCode)) + "] " + event->description +
         kClosing;
}

std::string kivMegaRAIDController::getAddEventInfo(const KIV_SAS_EVENT_DETAIL* event,
                                                   const std::string& detail) {
  return "[Msg # " + int_to_hex<int>(static_cast<int>(event->eventCode)) + "] " + event->description +
         ". " + detail + kClosing;
}

std::string kivMegaRAIDController::getAddEventInfoWithOptionalDetail(const KIV_SAS_EVENT_DETAIL* event,
                                                                     const std::string& detail) {
  std::string text =
      "[Msg # " + int_to_hex<int>(static_cast<int>(event->eventCode)) + "] " + event->description;
  if (!detail.empty()) text += ", (" + detail + ")";
  return text + kClosing;
}

bool kivMegaRAIDController::processConsistencyCheckEvents(kivLogicalDiskInfo& volume,
                                                          KIV_SAS_EVENT_DETAIL* event) {
  const uint32_t code = event->eventCode;
  if (!isCheckCode(code)) return false;
  if (code < 56 || code > 63) return true;  // they only accompany a check

  const int oldResult = volume.getLastCCResult();
  const bool oldError = volume.getErrorInCurrentPass();
  const std::string oldMessage = volume.getCCEventMessage();

  int result = oldResult;
  int eventID = 0;
  bool withMessage = false;
  switch (code) {
    case 57:
    case 60:
    case 63:
      // The first error of the pass gives the message.
      if (!oldError) volume.setCCEventMessage(event->description);
      volume.setErrorInCurrentPass(true);
      break;
    case 56:
      if (oldResult != kAborted && oldResult >= kNoResult && oldResult <= kOtherFailure) {
        result = kAborted;
        eventID = 681;
        withMessage = oldError;
      }
      volume.setErrorInCurrentPass(false);
      break;
    case 58:
      if (oldResult == kNoResult || oldResult == kAborted || oldResult == kFailed ||
          oldResult == kOtherFailure) {
        result = oldError ? kFoundErrors : kPassedClean;
        eventID = 683;
        withMessage = oldError;
      } else if (oldResult == kPassedClean && oldError) {
        result = kFoundErrors;
        eventID = 683;
        withMessage = true;
      } else if (oldResult == kFoundErrors && !oldError) {
        result = kPassedClean;
        eventID = 683;
      }
      volume.setErrorInCurrentPass(false);
      break;
    case 59:
      if (oldResult != kFoundErrors && oldResult >= kNoResult && oldResult <= kOtherFailure) {
        result = kFoundErrors;
        eventID = 683;
      }
      volume.setErrorInCurrentPass(false);
      break;
    case 61:
      if (oldResult != kFailed && oldResult >= kNoResult && oldResult <= kOtherFailure) {
        result = kFailed;
        eventID = 681;
      }
      volume.setErrorInCurrentPass(false);
      break;
    case 62:
      if (oldResult >= kNoResult && oldResult <= kFailed) {
        result = kOtherFailure;
        eventID = 681;
      }
      volume.setErrorInCurrentPass(false);
      break;
    default:
      break;
  }
  volume.setLastCCResult(result);

  CPlusPlusLogging::Logger* logger = CPlusPlusLogging::Logger::getInstance();
  if (logger->getDebugLoglevel() == 1) {
    const std::string name = volume.getDurableName();
    KIV_LOG_INFO(TAG, "MegaRAID CC State [%s] - Old: [%d], [%s], [%s]", name.c_str(), oldResult,
                 yesNo(oldError), oldMessage.c_str());
    KIV_LOG_INFO(TAG, "MegaRAID CC State [%s] - New: [%d], [%s], [%s]", name.c_str(),
                 volume.getLastCCResult(), yesNo(volume.getErrorInCurrentPass()),
                 volume.getCCEventMessage().c_str());
  }

  if (eventID != 0)
    raiseVolumeEvent(eventID, volume,
                     getAddEventInfoWithOptionalDetail(event, withMessage ? oldMessage : std::string()));
  return true;
}
