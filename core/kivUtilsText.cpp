// Text, file and directory utilities, and the persistent-storage sync.
#include <dirent.h>
#include <regex.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>

#include "Logger.h"
#include "kivCPtr.h"
#include "kivCommand.h"
#include "kivLogFormat.h"
#include "kivPath.h"
#include "kivUtils.h"

using CPlusPlusLogging::Logger;

namespace {

const char* const kTag = "KIV_UTILS";

bool isWhite(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool dotOrDotDot(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

enum class Placement { Front, Back };

// Shared walk of the four listings: sorted read, filter, entry count read.
int listDirectory(std::string path, bool refuseLink, Placement placement,
                  const std::function<bool(const char*)>& accept,
                  std::vector<std::string>& names) {
  if (path.empty() || path[0] != '/') path.insert(0, "/");
  if (refuseLink) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return 0;
  }
  struct dirent** list = nullptr;
  int n = ::scandir(path.c_str(), &list, nullptr, alphasort);
  if (n < 0) return -1;
  const kivCArray<struct dirent> entries(list, n);
  std::vector<std::string> kept;
  for (int i = 0; i < entries.size(); ++i)
    if (accept(entries[i]->d_name)) kept.emplace_back(entries[i]->d_name);
  // Walked from the last entry to the first: inserting each at the front leaves the new names in
  // ascending order ahead of the old ones; appending each leaves them in descending order behind.
  if (placement == Placement::Front)
    names.insert(names.begin(), kept.begin(), kept.end());
  else
    names.insert(names.end(), kept.rbegin(), kept.rend());
  return n;
}

}  // namespace

void kivUtils::trimLeadingTrailingSpaces(std::string input, std::string& output) {
  output.clear();
  if (input.empty()) return;
  while (input.size() >= 2 && isWhite(input.back())) input.pop_back();
  if (input == " ") return;
  std::size_t first = input.find_first_not_of(' ');
  // Only the blank counts as leading space; a text of blanks only was cut to one blank above.
  output = first == std::string::npos ? std::string() : input.substr(first);
}

std::string kivUtils::getSubStr(std::string start, std::string end, std::string text) {
  std::size_t s = text.find(start);
  if (s != std::string::npos) {
    std::size_t b = s + start.size();
    std::size_t e = text.find(end);
    if (e != std::string::npos && e >= b) return text.substr(b, e - b);
    return text.substr(b);
  }
  std::size_t e = text.find(end);
  return e == std::string::npos ? text : text.substr(0, e);
}

std::string kivUtils::keptLines(const std::string& text,
                                const std::function<bool(const std::string&)>& keep) {
  std::string kept;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (keep(line)) kept += line + "\n";
    start = end + 1;
  }
  return kept;
}

std::string kivUtils::linesContaining(const std::string& text, const std::string& pattern) {
  return keptLines(text, [&pattern](const std::string& line) {
    return line.find(pattern) != std::string::npos;
  });
}

std::string kivUtils::getLineFromFile(const char* path, std::string key) {
  if (path == nullptr) return std::string();
  std::ifstream in(path);
  if (!in) return std::string();
  for (std::string line; std::getline(in, line);) {
    if (line.find(key) == std::string::npos) continue;
    if (!in.eof()) line += '\n';  // as the line reader returns it: with its newline when it had one
    return line;
  }
  return std::string();
}

void kivUtils::pciStringFromAdapterList(const std::string& listOutput,
                                        const std::string& adapterName, std::string& output) {
  // The adapter name is a case-insensitive basic regular expression, as grep -i takes it; a name that
  // does not compile selects nothing (grep would fail the same way).
  regex_t re;
  if (::regcomp(&re, adapterName.c_str(), REG_ICASE | REG_NOSUB) != 0) return;
  std::unique_ptr<regex_t, void (*)(regex_t*)> owner(&re, ::regfree);
  const std::string text = keptLines(listOutput, [&re](const std::string& line) {
    return ::regexec(&re, line.c_str(), 0, nullptr, 0) == 0;
  });
  if (text.empty()) return;
  std::size_t open = text.find('(');
  std::size_t close = text.find(')');
  if (open == std::string::npos || close == std::string::npos) return;
  output = close > open ? text.substr(open + 1, close - open - 1) : text.substr(open + 1);
}

int kivUtils::getPCIString(std::string adapterName, std::string& output) {
  // The name goes to the in-process filter only; localcli gets fixed arguments.
  auto result = kivcmd::runCommand({"localcli", "storage", "core", "adapter", "list"});
  if (!result.ok()) {
    Logger::getInstance()->error("Error occurred in identifying PCI string.", kTag, 233);
    return -1;
  }
  pciStringFromAdapterList(result.output, adapterName, output);
  return 1;
}

std::string kivUtils::getErrorDescription(int number) {
  char buf[256] = {0};
  // GNU strerror_r may return a static text instead of filling buf.
  const char* text = ::strerror_r(number, buf, sizeof buf);
  std::string description = text != nullptr ? text : buf;
  if (description.size() > 255) description.resize(255);
  return description;
}

int kivUtils::dirList(const std::string& path, std::vector<std::string>& names) {
  return listDirectory(path, true, Placement::Front,
                       [](const char* n) { return !dotOrDotDot(n); }, names);
}

int kivUtils::dirListIB(const std::string& path, std::vector<std::string>& names) {
  return listDirectory(path, true, Placement::Front,
                       [](const char* n) { return !dotOrDotDot(n) && std::strstr(n, "ib"); },
                       names);
}

int kivUtils::dirPciList(const std::string& path, std::vector<std::string>& names) {
  return listDirectory(path, true, Placement::Front,
                       [](const char* n) { return std::strncmp(n, "00", 2) == 0; }, names);
}

int kivUtils::dirListNvmeNameSpaces(const std::string& path, std::string prefix,
                                    std::vector<std::string>& names) {
  return listDirectory(path, false, Placement::Back,
                       [&prefix](const char* n) {
                         return !dotOrDotDot(n) && std::strncmp(n, prefix.c_str(), prefix.size()) == 0;
                       },
                       names);
}

void kivUtils::synchronizePersistentStorage() {
  auto result =
      kivcmd::runCommand({kivpath::rooted(kivpath::kVimCmd), "hostsvc/firmware/sync_config"});
  if (!result.started || result.rawStatus < 0) {
    int err = result.error;
    if (kivlog::enabled(kivlog::Level::Warning))
      kivlog::write(kivlog::Level::Warning, kTag, 2267,
                    "Failed to synchronize persistent storage: [%d] - [%s]", err,
                    getErrorDescription(err).c_str());
    return;
  }
  if (result.rawStatus != 0 || result.timedOut) {
    // The wait status undecoded, as system() gives it: exit code 1 shows as 0x100.
    kivlog::write(kivlog::Level::Warning, kTag, 2277,
                  "Failed to synchronize persistent storage. (0x%X)",
                  static_cast<unsigned>(result.rawStatus));
  }
}
