/*
 * Puts simulated devices into a scratch root and reads back what was asked of them. Both node
 * writers go through writeNode, which sets a header line naming the kind before the body. sgDevLog
 * splits a node's log into lines, and sgDevField then picks single values out of such a line.
 */
#include "kivSgDev.h"

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kivtest {

namespace {

std::string writeNode(const ScratchRoot& root, const std::string& node, const std::string& kind,
                      const std::string& body) {
  // In one step: a poll that opens the node or asks the drive meanwhile finds the drive as it was
  // or as it now is, never a file without a drive in it.
  root.replace(node, "kiv-sgdev " + kind + "\n" + body);
  return root.path(node);
}

}  // namespace

bool sgDevLoaded() { return dlsym(RTLD_DEFAULT, "kiv_sgdev_loaded") != nullptr; }

void ensureSgDevPreloaded() {
  // Finding the library's marker symbol ends the matter, so the re-executed process does not start
  // itself again.
  if (sgDevLoaded()) return;
  reexecWithPreload(libPath("libsgdev.so"), "KIV_SGDEV_REEXEC");
}

std::string writeSgDrive(const ScratchRoot& root, const std::string& node, const std::string& body) {
  return writeNode(root, node, "drive", body);
}

std::string writeCsmiController(const ScratchRoot& root, const std::string& node,
                                const std::string& body) {
  return writeNode(root, node, "csmi", body);
}

std::vector<std::string> sgDevLog(const ScratchRoot& root, const std::string& name) {
  std::vector<std::string> lines;
  std::string text = readFile(root.dir() + "/sim/sgdev/" + name + ".log");
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a newline runs to the end of the text, and end + 1 then ends the loop.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

std::string sgDevField(const std::string& line, const std::string& key) {
  // The leading space stops a key from matching the tail of a longer one. With key "len", the line
  // "x len=36 dir=in" gives "36".
  const std::string tag = " " + key + "=";
  size_t at = line.find(tag);
  if (at == std::string::npos) return std::string();
  at += tag.size();
  size_t end = line.find(' ', at);
  return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string realAtaData(const std::string& name) { return fixturePath("ata/real/" + name); }

std::string hexOf(const unsigned char* bytes, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < length; ++i) {
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  return s;
}

std::string hexOf(const std::string& bytes) {
  // Read as unsigned, a byte of 0x80 or more cannot become a negative index into digits.
  return hexOf(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::vector<int> openDescriptors() {
  std::vector<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  const int own = ::dirfd(d);
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    // The listing's own descriptor is left out, since closedir ends it before the caller sees the
    // result.
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(d);
  std::sort(fds.begin(), fds.end());
  return fds;
}

}  // namespace kivtest
