#include "kivTestMdadm.h"

#include <unistd.h>

#include <sstream>

namespace kivtest {

void installFakeMdadm(const ScratchRoot& root, const std::vector<std::string>& paths, int mode) {
  const std::string script = readFile(sourceDir() + "/sim/bin/mdadm");
  for (const std::string& path : paths) root.write(path, script, mode);
}

void removeFakeMdadm(const ScratchRoot& root, const std::string& path) {
  ::unlink(root.path(path).c_str());
}

void setMdadmListing(const ScratchRoot& root, const std::string& listing) {
  root.write("/sim/mdadm/detail-platform.txt", listing);
}

void setMdadmStderr(const ScratchRoot& root, const std::string& text) {
  // Empty text removes the file instead of leaving an empty one. The result of unlink is ignored,
  // so clearing twice does no harm.
  if (text.empty())
    ::unlink(root.path("/sim/mdadm/stderr.txt").c_str());
  else
    root.write("/sim/mdadm/stderr.txt", text);
}

void setMdadmExitStatus(const ScratchRoot& root, int status) {
  root.write("/sim/mdadm/exit_status", std::to_string(status) + "\n");
}

std::string mdadmFixture(const std::string& name) {
  return readFile(fixturePath("mdadm/" + name));
}

std::vector<std::string> mdadmCalls(const ScratchRoot& root) {
  std::vector<std::string> out;
  std::istringstream in(root.read("/sim/mdadm/calls.log"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void clearMdadmCalls(const ScratchRoot& root) { ::unlink(root.path("/sim/mdadm/calls.log").c_str()); }

}  // namespace kivtest
