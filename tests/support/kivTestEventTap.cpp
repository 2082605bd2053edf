/*
 * Builds the preload entry that adds the event tap to a program and parses the log found under its
 * root, one RaisedEvent per line of key=value fields.
 */
#include "kivTestEventTap.h"

#include <cstdlib>
#include <sstream>

#include "kivTestSupport.h"

namespace kivtest {

namespace {

std::string fieldOf(const std::string& line, const std::string& key) {
  const std::string k = key + "=";
  // A key counts only at the start of the line or after a space. In "id=7 t=5", key "t" is found
  // at 4, the value starts at 4 + 3 = 7, and the result is "5".
  size_t pos = line.rfind(k, 0) == 0 ? 0 : line.find(" " + k);
  if (pos == std::string::npos) return std::string();
  pos += pos == 0 ? k.size() : k.size() + 1;
  const size_t end = line.find(' ', pos);
  return line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

}  // namespace

std::string eventTapPreload(const std::string& preload) {
  std::string value = preload;
  // Drops the 11 characters of "LD_PRELOAD=", so a bare list and a whole entry both work.
  if (value.rfind("LD_PRELOAD=", 0) == 0) value = value.substr(11);
  return "LD_PRELOAD=" + value + (value.empty() ? "" : ":") + libPath("libkiveventtap.so");
}

std::vector<RaisedEvent> raisedEvents(const std::string& rootDir) {
  std::vector<RaisedEvent> out;
  std::istringstream in(readFile(rootDir + "/sim/raised.log"));
  for (std::string line; std::getline(in, line);) {
    RaisedEvent e;
    e.id = std::atoi(fieldOf(line, "id").c_str());
    e.service = fieldOf(line, "service") == "1";
    e.module = fieldOf(line, "module");
    e.location = fieldOf(line, "location");
    e.source = fieldOf(line, "source");
    e.heapBytes = std::strtoull(fieldOf(line, "heap").c_str(), nullptr, 10);
    e.raisedNs = std::strtoll(fieldOf(line, "t").c_str(), nullptr, 10);
    out.push_back(e);
  }
  return out;
}

}  // namespace kivtest
