// The enclosure's bay and segment counts are diagnostic: written only while debug logging is on.
// The logger fixes its debug level once per process, so the enabled case runs in a child forked
// before this process has created its logger.
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

#include "kivStorageInventory.h"
#include "kivTestJson.h"
#include "kivTestSupport.h"

namespace {

using kivtest::compactJson;

kivtest::ScratchRoot gRoot;

kivStorageEnclosureInfo enclosure() {
  kivStorageEnclosureInfo enc;
  enc.setBox(3);
  enc.setBayCount(12);
  enc.setSegmentCount(2);
  enc.setPhysicalLocation("0000111122223333");
  return enc;
}

}  // namespace

TEST(EnclosureOemData, CountsOnlyWithDebugLogging) {
  auto result = kivtest::runInChild([] {
    kivtest::ScratchRoot root;
    root.write("/opt/orxkiv/vital/kiv.conf",
               R"({"EnableDebugLog": true, "KIVLogLocation": "syslog", "DebugLogLocation": "syslog"})");
    kivStorageEnclosureInfo enc = enclosure();
    const std::string expected =
        R"({"BayCount":12,"Box":3,"PhysicalLocation":"0000111122223333","SegmentCount":2})";
    if (compactJson(enc.getVariableData()["Data"]["Oem"]) != expected) return 1;
    if (compactJson(enc.getInventoryData()["Oem"]) != expected) return 2;
    kivStorageEnclosureOEMInfo& oem = enc;
    if (compactJson(oem.kivStorageEnclosureOEMInfo::getInventoryData()) != expected) return 3;
    return 0;
  });
  EXPECT_EQ(result.status, 0) << result.output;

  // This process has no configuration file: debug logging is off.
  kivStorageEnclosureInfo enc = enclosure();
  const std::string expected = R"({"Box":3,"PhysicalLocation":"0000111122223333"})";
  EXPECT_EQ(compactJson(enc.getVariableData()["Data"]["Oem"]), expected);
  EXPECT_EQ(compactJson(enc.getInventoryData()["Oem"]), expected);
}
