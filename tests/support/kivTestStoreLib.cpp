#include "kivTestStoreLib.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "kivTestSupport.h"

namespace kivtest {

std::string storelibFile(const std::string& rootDir, const std::string& name) {
  return rootDir + "/sim/storelib/" + name;
}

void writeStorelibFixture(const std::string& rootDir, const std::string& text) {
  std::string path = storelibFile(rootDir, "fixture.txt");
  writeFile(path + ".new", text);
  if (std::rename((path + ".new").c_str(), path.c_str()) != 0) writeFile(path, text);
}

void installStorelibFixture(const std::string& rootDir, const std::string& committedName) {
  writeStorelibFixture(rootDir, readFile(fixturePath("storelib/" + committedName)));
}

void injectStorelibEvent(const std::string& rootDir, const std::string& line) {
  makeDirs(rootDir + "/sim/storelib");
  FILE* file = std::fopen(storelibFile(rootDir, "events").c_str(), "ae");
  if (file == nullptr) return;
  std::fprintf(file, "%s\n", line.c_str());
  std::fclose(file);
}

void injectStorelibEvents(const std::string& rootDir, const std::vector<std::string>& lines) {
  makeDirs(rootDir + "/sim/storelib");
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  const int fd = ::open(storelibFile(rootDir, "events").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

std::vector<std::string> storelibCalls(const std::string& rootDir) {
  std::vector<std::string> lines;
  std::istringstream in(readFile(storelibFile(rootDir, "calls.log")));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> storelibCalls(const std::string& rootDir, const std::string& prefix) {
  std::vector<std::string> lines;
  for (const std::string& line : storelibCalls(rootDir))
    if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
  return lines;
}

void clearStorelibCalls(const std::string& rootDir) {
  writeFile(storelibFile(rootDir, "calls.log"), "");
}

std::string storelibLibraryPath(const std::string& variant) {
  return "LD_LIBRARY_PATH=" + libPath(variant);
}

}  // namespace kivtest
