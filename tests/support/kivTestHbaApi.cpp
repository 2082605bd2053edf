#include "kivTestHbaApi.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "kivTestSupport.h"

namespace kivtest {

namespace {

std::string simFile(const std::string& rootDir, const std::string& base, const char* suffix) {
  return rootDir + "/sim/hbaapi/" + base + suffix;
}

}  // namespace

std::string hbaapiLibrary() { return libPath("hbaapi/libkivhbaapi.so"); }

std::string hbaapiOrdinaryLibrary() { return libPath("hbaapi-ordinary/libkivhbaordinary.so"); }

std::string installHbaapiCopy(const std::string& rootDir, const std::string& base,
                              const std::string& source) {
  const std::string dir = rootDir + "/opt/hbaapi/lib";
  makeDirs(dir);
  const std::string path = dir + "/" + base + ".so";
  const std::string bytes = readFile(source);
  // Empty content is taken as a missing build and stops the test here, before an empty library is
  // installed.
  if (bytes.empty()) throw std::runtime_error("the HBA API stand-in is not built: " + source);
  // A new file (not rewritten in place): a copy already loaded in this process stays intact.
  writeFile(path + ".new", bytes, 0755);
  // The rename stays within one directory, so the path switches from the old copy to the complete
  // new one in a single step.
  if (std::rename((path + ".new").c_str(), path.c_str()) != 0)
    throw std::runtime_error("cannot install " + path);
  return path;
}

void writeHbaConf(const std::string& rootDir, const std::string& text) {
  const std::string path = rootDir + "/opt/orxkiv/data/hba.conf";
  makeDirs(rootDir + "/opt/orxkiv/data");
  writeFile(path, text, 0644);
}

void writeHbaapiFixture(const std::string& rootDir, const std::string& text,
                        const std::string& base) {
  makeDirs(rootDir + "/sim/hbaapi");
  const std::string path = simFile(rootDir, base, ".txt");
  writeFile(path + ".new", text);
  // If the rename fails, the text is written straight to the path, without the single-step switch.
  if (std::rename((path + ".new").c_str(), path.c_str()) != 0) writeFile(path, text);
}

std::vector<std::string> hbaapiCalls(const std::string& rootDir, const std::string& base) {
  std::vector<std::string> lines;
  std::istringstream in(readFile(simFile(rootDir, base, ".log")));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> hbaapiCalls(const std::string& rootDir, const std::string& base,
                                     const std::string& prefix) {
  // Filters the full log in its original order. A line shorter than the prefix does not match, and
  // an empty prefix keeps every line.
  std::vector<std::string> lines;
  for (const std::string& line : hbaapiCalls(rootDir, base))
    if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
  return lines;
}

void clearHbaapiCalls(const std::string& rootDir, const std::string& base) {
  ::unlink(simFile(rootDir, base, ".log").c_str());
}

}  // namespace kivtest
