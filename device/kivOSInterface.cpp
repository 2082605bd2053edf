/*
 * Creates the single ESXi system interface at load time, saves the output of "localcli hardware
 * pci list" to a file, and picks the lines and values of one PCI device out of such text.
 * populateHardwarePCIDetails writes the file; the parsing functions work on text the caller passes
 * in and never open it. Deleting the file takes two steps: a request sets a flag, and a later call
 * to removeSavedListIfRequested acts on it.
 */
#include "kivOSInterface.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "Logger.h"
#include "kivCommand.h"
#include "kivFd.h"
#include "kivFile.h"
#include "platformCheck.h"

using CPlusPlusLogging::Logger;

// A constant initializer, so the pointer is null before systemInterface below calls getInstance
// during load, and is not reset afterwards.
kivVmwareOSInterface* kivVmwareOSInterface::objInstance = nullptr;

namespace {

const char* const kTag = "KIV_UTILS";

// Set while libkiv is loaded, before any thread of the system exists.
kivOSInterface* const systemInterface = kivVmwareOSInterface::getInstance();

void logError(const std::string& text, int line) {
  Logger* log = Logger::getInstance();
  if (log->getLoglevel() <= 4) log->error(text, kTag, line);
}

// Replaces `path` with `content` through a private temporary file in the same directory and a
// rename: a reader never sees half a list, and a link planted at the name is replaced, not followed.
bool replaceFile(const std::string& path, const std::string& content) {
  // The same directory means the same file system, which rename needs in order to replace the
  // target in one step.
  std::string tmpl = path + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  kivFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.valid()) return false;
  // mkostemp creates the file readable by its owner only; the mode is widened to 0644 once the
  // whole content is written.
  bool ok = kivfile::writeAll(fd.get(), content) && ::fchmod(fd.get(), 0644) == 0;
  // Kept because the close and unlink below may overwrite errno, which the caller reports.
  int saved = errno;
  // Closed here, not by the owner: a failing close can lose written data.
  if (::close(fd.release()) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && ::rename(name.data(), path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    ::unlink(name.data());
    errno = saved;
  }
  return ok;
}

bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// grep -w: some occurrence of `word` has no word character on either side.
bool holdsWord(const std::string& line, const std::string& word) {
  if (word.empty()) return false;
  // The search moves on by one character, so a rejected occurrence does not hide a later one:
  // "Name" is refused in "Names" but found in "VMkernel Name:".
  for (std::size_t pos = line.find(word); pos != std::string::npos; pos = line.find(word, pos + 1)) {
    std::size_t end = pos + word.size();
    bool before = pos == 0 || !isWordChar(line[pos - 1]);
    bool after = end == line.size() || !isWordChar(line[end]);
    if (before && after) return true;
  }
  return false;
}

// Third field separated by blanks or tabs, or empty if there are fewer. "VMkernel Name: vmhba0"
// gives "vmhba0"; of a value with several words only the first is returned.
std::string thirdField(const std::string& line) {
  std::size_t pos = 0;
  for (int field = 0; field < 3; ++field) {
    pos = line.find_first_not_of(" \t", pos);
    if (pos == std::string::npos) return std::string();
    std::size_t end = line.find_first_of(" \t", pos);
    if (field == 2) return line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (end == std::string::npos) return std::string();
    pos = end;
  }
  return std::string();
}

// True for the address alone on its line, with an optional colon and trailing blanks. An address
// followed by other text does not open a block.
bool isBlockHeader(const std::string& line, const std::string& address) {
  if (line.compare(0, address.size(), address) != 0) return false;
  std::size_t rest = address.size();
  if (rest < line.size() && line[rest] == ':') ++rest;
  return line.find_first_not_of(" \t\r", rest) == std::string::npos;
}

}  // namespace

// Takes no lock: the first call comes from the initializer of systemInterface during load, so
// later calls only read the pointer.
kivVmwareOSInterface* kivVmwareOSInterface::getInstance() {
  if (objInstance == nullptr) objInstance = new kivVmwareOSInterface();
  return objInstance;
}

kivOSInterface* kivSystemInterfaceFactory::getSystemInterface() { return systemInterface; }

// Returns 0 only when the command succeeded, printed something and the list was saved. Otherwise
// returns -1 with errno set: EIO for a failed command, ENODATA for empty output.
int kivVmwareOSInterface::populateHardwarePCIDetails() {
  const std::string path = kivpcilist::savedListPath();
  auto result = kivcmd::runCommand({"localcli", "hardware", "pci", "list"});
  if (!result.started) {
    errno = result.error;  // for the caller's message; the previous list is left untouched
    return -1;
  }
  // The list is replaced by what the command printed, also when it failed, so that no reader takes
  // an earlier run's list for this host's.
  if (!replaceFile(path, result.output)) {
    // Saved before logging, which may change errno.
    int err = errno;
    logError("Unable to save the ESXi PCI list in " + path + ": " + std::strerror(err), __LINE__);
    errno = err;
    return -1;
  }
  if (!result.ok()) {
    logError("localcli hardware pci list failed (" + kivcmd::describe(result) +
                 "); the saved ESXi PCI list is not usable",
             __LINE__);
    errno = EIO;
    return -1;
  }
  if (result.output.empty()) {
    logError("localcli hardware pci list printed nothing; the saved ESXi PCI list is empty",
             __LINE__);
    errno = ENODATA;
    return -1;
  }
  return 0;
}

namespace kivpcilist {

std::string savedListPath() { return platformCheck::getDirectoryPath() + "/tmp/kiv_hwlist.txt"; }

// Accepts exactly the form "0000:03:00.0": colons at positions 4 and 7, a dot at 10, hexadecimal
// digits elsewhere. Capital digits are refused; the header comparison is case-sensitive too.
bool isPciAddress(const std::string& text) {
  if (text.size() != 12) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 4 || i == 7) {
      if (c != ':') return false;
    } else if (i == 10) {
      if (c != '.') return false;
    } else if (!std::isdigit(static_cast<unsigned char>(c)) && !(c >= 'a' && c <= 'f')) {
      return false;
    }
  }
  return true;
}

// Collects the lines after the address's header up to the next empty line, leaving out both. If
// the address heads several blocks, their lines are joined in order. A last line without a newline
// counts as well.
std::vector<std::string> blockLines(const std::string& listText, const std::string& address) {
  std::vector<std::string> lines;
  if (!isPciAddress(address)) return lines;
  bool inBlock = false;
  std::size_t pos = 0;
  while (pos < listText.size()) {
    std::size_t nl = listText.find('\n', pos);
    std::string line = listText.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? listText.size() : nl + 1;
    if (!inBlock) {
      inBlock = isBlockHeader(line, address);
      continue;
    }
    if (line.empty()) {
      inBlock = false;
      continue;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// A matching line with fewer than three fields adds nothing, so the result can be shorter than the
// number of lines holding the key.
std::vector<std::string> blockFieldValues(const std::string& listText, const std::string& address,
                                          const std::string& key) {
  std::vector<std::string> values;
  for (const std::string& line : blockLines(listText, address)) {
    if (!holdsWord(line, key)) continue;
    std::string value = thirdField(line);
    if (!value.empty()) values.push_back(value);
  }
  return values;
}

namespace {
std::atomic<bool> removalRequested{false};
}  // namespace

void requestSavedListRemoval() { removalRequested.store(true); }

bool removeSavedListIfRequested() {
  // exchange reads and clears the flag in one step, so of several concurrent callers only one
  // unlinks per request. False means either no request or a failed unlink, and the request is used
  // up in both cases.
  if (!removalRequested.exchange(false)) return false;
  return ::unlink(savedListPath().c_str()) == 0;
}

}  // namespace kivpcilist
