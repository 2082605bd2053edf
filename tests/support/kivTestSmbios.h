#pragma once
// SMBIOS device files for tests: a description (format at the top of sim/smbiosgen/smbiosgen.cpp) is
// turned by the smbiosgen stand-in into the device file under a scratch root.
#include <string>

namespace kivtest {

class ScratchRoot;

// Writes the SMBIOS device file (kivpath::kSmbiosDevice inside `root`) from a description text.
// Throws std::runtime_error with the generator's message when the description is refused.
void writeSmbiosDevice(const ScratchRoot& root, const std::string& description);

// The text of a committed description, sim/fixtures/smbios/NAME.txt ("jq", "wuta-0101",
// "wuta-0102", "unknown"), so a test can append records to it.
std::string smbiosFixture(const std::string& name);

// Shorthand: writeSmbiosDevice(root, smbiosFixture(name)).
void writeSmbiosFixture(const ScratchRoot& root, const std::string& name);

// "ssss:bb:dd.f" of a slot record's segment group, bus and device/function byte.
std::string pciAddressText(unsigned segment, unsigned bus, unsigned devfn);

}  // namespace kivtest
