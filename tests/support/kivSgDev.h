#pragma once
// The SCSI generic and CSMI stand-in (sim/sgdev, libsgdev.so) in tests: a test file calls
// kivtest::ensureSgDevPreloaded() from a static initialiser (it re-executes the test binary once
// with the library preloaded), writes drive and controller nodes into its scratch root and reads
// back what the stand-in received.
#include <string>
#include <vector>

#include "kivTestSupport.h"

namespace kivtest {

void ensureSgDevPreloaded();
bool sgDevLoaded();

// A simulated drive or controller node at a system path inside the root ("/dev/sg2"): the fixture
// lines of `body` behind the node's first line (format in sim/README.md). Returns the node's path.
// A node written again is replaced in one step, so a test changes a drive while a poll runs.
std::string writeSgDrive(const ScratchRoot& root, const std::string& node, const std::string& body);
std::string writeCsmiController(const ScratchRoot& root, const std::string& node,
                                const std::string& body);

// The stand-in's request log of a node (by its base name), one line a request, and one field of
// such a line ("cdb", "len", "timeout", "sb", "dir", "req", "controller"); empty when absent.
std::vector<std::string> sgDevLog(const ScratchRoot& root, const std::string& name);
std::string sgDevField(const std::string& line, const std::string& key);

// A real ATA drive data file of sim/fixtures/ata/real/.
std::string realAtaData(const std::string& name);

// Lower-case hex of bytes, as the log writes them.
std::string hexOf(const std::string& bytes);
std::string hexOf(const unsigned char* bytes, size_t length);

// The descriptors open in this process, to show that a call opened or closed none of its own.
std::vector<int> openDescriptors();

}  // namespace kivtest
