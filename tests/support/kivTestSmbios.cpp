/*
 * Builds SMBIOS device files by saving a text description under the scratch root and running the
 * generator on it.
 */
#include "kivTestSmbios.h"

#include <cstdio>
#include <stdexcept>

#include "kivPath.h"
#include "kivTestSupport.h"

namespace kivtest {

void writeSmbiosDevice(const ScratchRoot& root, const std::string& description) {
  const std::string input = root.dir() + "/.smbios-description.txt";
  writeFile(input, description);
  const std::string device = root.path(kivpath::kSmbiosDevice);
  // The directory part of the path is created first, for the generator to write into.
  makeDirs(device.substr(0, device.rfind('/')));
  RunResult r = run({binPath("smbiosgen"), input, device});
  if (r.status != 0) throw std::runtime_error("smbiosgen refused the description: " + r.output);
}

std::string smbiosFixture(const std::string& name) {
  const std::string text = readFile(fixturePath("smbios/" + name + ".txt"));
  // An empty read counts as a missing fixture, so a mistyped name fails here.
  if (text.empty()) throw std::runtime_error("no SMBIOS fixture " + name);
  return text;
}

void writeSmbiosFixture(const ScratchRoot& root, const std::string& name) {
  writeSmbiosDevice(root, smbiosFixture(name));
}

std::string pciAddressText(unsigned segment, unsigned bus, unsigned devfn) {
  char text[32];
  // The low three bits of devfn are the function, the rest the device: bus 0x3b with devfn 0x19
  // gives 0000:3b:03.1.
  std::snprintf(text, sizeof text, "%04x:%02x:%02x.%x", segment, bus, devfn >> 3, devfn & 7);
  return text;
}

}  // namespace kivtest
