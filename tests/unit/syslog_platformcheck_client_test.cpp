// The client's own build of the install paths: it sets the two paths only, reading no SMBIOS and
// writing no syslog line. The client compiles the same source with KIV_CLIENT_BUILD; so does this
// test, whose definitions then stand in front of libkiv's.
#define KIV_CLIENT_BUILD 1
#include "../../core/platformCheck.cpp"

#include <gtest/gtest.h>

#include "kivTestSupport.h"

namespace {

TEST(PlatformCheckClient, PathsOnlyNoSmbiosNoSyslog) {
  kivtest::ScratchRoot root;
  std::string dump = kivtest::readFile(kivtest::fixturePath("smbios/real/SuperMicro-X9DBL.bin"));
  root.write("/vmfs/devices/char/mem/smbios", dump.substr(0, 31) + dump.substr(32));
  auto r = kivtest::runInChild([&root] {
    if (!platformCheck::getCardManufacturer().empty()) return 2;
    if (platformCheck::getDirectoryPath() != root.dir() + "/opt/orxkiv") return 3;
    if (platformCheck::getStartupFilePath() != root.dir() + "/opt/orxkiv/vital/orx") return 4;
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(kivtest::readSyslog().empty());
}

}  // namespace
