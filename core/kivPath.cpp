/*
 * Puts the KIV_ROOT directory in front of absolute paths.
 */
#include "kivPath.h"

#include <cstdlib>

namespace kivpath {

std::string root() {
  const char* value = std::getenv("KIV_ROOT");
  if (value == nullptr || *value == '\0') return std::string();
  // With "/tmp/x/" the last slash goes, so "/var/run" becomes "/tmp/x/var/run".
  std::string r(value);
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (r == "/") return std::string();
  return r;
}

std::string rooted(const std::string& absolute) {
  if (absolute.empty() || absolute[0] != '/') return absolute;
  return root() + absolute;
}

}  // namespace kivpath
