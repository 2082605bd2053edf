// Install paths and the SMBIOS manufacturer. Each case runs in a child process: the texts are filled
// once per process.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "kivPath.h"
#include "kivSmbios.h"
#include "kivTestSupport.h"
#include "platformCheck.h"

namespace {

// The device file as ESXi presents it: the 31-byte entry point, then the structure table.
std::string deviceImage(const std::string& dump) { return dump.substr(0, 31) + dump.substr(32); }

// A device image from raw structures: a minimal SMBIOS 2.x entry point and the table behind it.
std::string deviceFromStructures(const std::string& table) {
  std::string ep(31, '\0');
  ep.replace(0, 4, "_SM_");
  ep[5] = 31;  // entry point length
  ep[6] = 2;
  ep[7] = 7;
  ep.replace(16, 5, "_DMI_");
  ep[0x16] = static_cast<char>(table.size() & 0xff);
  ep[0x17] = static_cast<char>(table.size() >> 8);
  return ep + table;
}

std::string structure(uint8_t type, const std::string& formattedTail, const std::string& strings) {
  std::string s;
  s += static_cast<char>(type);
  s += static_cast<char>(4 + formattedTail.size());
  s += '\x10';
  s += '\0';
  s += formattedTail;
  s += strings.empty() ? std::string(2, '\0') : strings + '\0';
  return s;
}

const char* const kDevice = "/vmfs/devices/char/mem/smbios";

int countSmbiosErrors() {
  int n = 0;
  for (const auto& l : kivtest::readSyslog())
    if (l.message.rfind("Error starting SMBIOS table", 0) == 0) ++n;
  return n;
}

TEST(PlatformCheck, PathsWithoutScratchRootAreTheSystemOwn) {
  kivtest::ScratchRoot root;
  std::string record = root.dir() + "/recorded.log";
  auto r = kivtest::runInChild([&record] {
    ::unsetenv("KIV_ROOT");
    ::setenv("KIV_SYSLOG_FILE", record.c_str(), 1);
    if (platformCheck::getStartupFilePath() != "/opt/orxkiv/vital/orx") return 2;
    if (platformCheck::getDirectoryPath() != "/opt/orxkiv") return 3;
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.output;
  // This host has no SMBIOS device: the one lazy fill said so.
  auto lines = kivtest::readSyslog(record);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].ident, "kiv");
  EXPECT_EQ(lines[0].priority, "user.info");
  EXPECT_EQ(lines[0].message,
            "Error starting SMBIOS table, Error : 2 , Reason : No such file or directory");
}

TEST(PlatformCheck, NoDeviceRetriesTheManufacturerOnEveryCall) {
  kivtest::ScratchRoot root;
  auto r = kivtest::runInChild([&root] {
    if (platformCheck::getDirectoryPath() != root.dir() + "/opt/orxkiv") return 2;
    if (platformCheck::getStartupFilePath() != root.dir() + "/opt/orxkiv/vital/orx") return 3;
    for (int i = 0; i < 3; ++i)
      if (!platformCheck::getCardManufacturer().empty()) return 4;
    // The paths did not need a second fill.
    if (countSmbiosErrors() != 4) return 5;
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.output;
}

TEST(PlatformCheck, ManufacturerFromARealTable) {
  kivtest::ScratchRoot root;
  root.write(kDevice,
             deviceImage(kivtest::readFile(kivtest::fixturePath("smbios/real/SuperMicro-X9DBL.bin"))));
  auto r = kivtest::runInChild([&root] {
    // The first getter of any kind fills all three texts.
    if (platformCheck::getCardManufacturer() != "Thomas-Krenn.AG") return 2;
    if (platformCheck::getDirectoryPath() != root.dir() + "/opt/orxkiv") return 3;
    // The table stays loaded for the platform family and the GeoID map.
    void* records = nullptr;
    int count = 0;
    if (getSmbiosRecordsByType(1, &records, &count) != 0 || count != 1) return 4;
    std::free(records);
    // Once known, the manufacturer is never read again.
    SmBiosDeinit();
    ::unlink(root.path(kDevice).c_str());
    if (platformCheck::getCardManufacturer() != "Thomas-Krenn.AG") return 5;
    return kivtest::readSyslog().empty() ? 0 : 6;
  });
  EXPECT_EQ(r.status, 0) << r.output;
}

TEST(PlatformCheck, ManufacturerStringNumberZeroIsUndefined) {
  kivtest::ScratchRoot root;
  // Type 1 of length 8: manufacturer string 0, product 1, version 0, serial 0.
  root.write(kDevice, deviceFromStructures(structure(1, std::string("\0\x01\0\0", 4), "X9DBL") +
                                           structure(127, "", "")));
  auto r = kivtest::runInChild([&root] {
    if (platformCheck::getCardManufacturer() != "Undefined") return 2;
    SmBiosDeinit();
    ::unlink(root.path(kDevice).c_str());
    if (platformCheck::getCardManufacturer() != "Undefined") return 3;
    return kivtest::readSyslog().empty() ? 0 : 4;
  });
  EXPECT_EQ(r.status, 0) << r.output;
}

TEST(PlatformCheck, NoSystemRecordIsLoggedOnEveryAttempt) {
  kivtest::ScratchRoot root;
  root.write(kDevice, deviceFromStructures(structure(9, std::string(9, '\0'), "") +
                                           structure(127, "", "")));
  auto r = kivtest::runInChild([] {
    for (int i = 0; i < 2; ++i)
      if (!platformCheck::getCardManufacturer().empty()) return 2;
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.output;
  auto lines = kivtest::readSyslog();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.ident, "kiv");
    EXPECT_EQ(l.priority, "user.warning");
    EXPECT_EQ(l.message, "Unable to fetch smbios type 1 record");
  }
}

TEST(PlatformCheck, StartStopRecordLiesInVitalAndBeginsWithOrx) {
  kivtest::ScratchRoot root;
  auto r = kivtest::runInChild([&root] {
    platformCheck::setDirectoryPath();
    std::string record = platformCheck::getStartupFilePath() + "KIVStartStop.txt";
    return record == root.dir() + "/opt/orxkiv/vital/orxKIVStartStop.txt" ? 0 : 2;
  });
  EXPECT_EQ(r.status, 0) << r.output;
}

TEST(PlatformCheck, GettersFromManyThreads) {
  kivtest::ScratchRoot root;
  root.write(kDevice,
             deviceImage(kivtest::readFile(kivtest::fixturePath("smbios/real/VMWare.bin"))));
  auto r = kivtest::runInChild([&root] {
    std::vector<std::thread> threads;
    std::vector<int> bad(8, 0);
    for (size_t t = 0; t < bad.size(); ++t)
      threads.emplace_back([&root, &bad, t] {
        for (int i = 0; i < 200; ++i) {
          if (platformCheck::getDirectoryPath() != root.dir() + "/opt/orxkiv") ++bad[t];
          if (platformCheck::getCardManufacturer() != "VMware, Inc.") ++bad[t];
        }
      });
    for (auto& th : threads) th.join();
    for (int b : bad)
      if (b != 0) return 2;
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.output;
}

}  // namespace
