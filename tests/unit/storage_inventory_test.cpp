// Storage inventory records: construction values, copies, lists, state and health texts, and the
// JSON each record gives for events and inventory.
#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kivResourceStatus.h"
#include "kivStorageInventory.h"
#include "kivTestJson.h"
#include "kivTestSupport.h"

namespace {

using kivtest::parseJson;
using kivtest::compactJson;

// The logger reads its configuration once; give it an empty scratch root (debug logging off).
kivtest::ScratchRoot gRoot;

// Compact text with sorted members: equal for equal JSON whatever the layout of the expected text
// (Json::Value's own == also compares the integer kind, signed or unsigned).
kivStorageControllerPortInfo port(const std::string& host) {
  // Just the name is set, so a port made here differs from a new record in that one value and
  // tests can tell ports apart by name.
  kivStorageControllerPortInfo p;
  p.setOSInstanceName(host);
  return p;
}

// Reduces the port list to its names in list order, so one vector comparison checks length, order
// and identity of the ports together.
std::vector<std::string> portNames(kivStorageControllerInfo& c) {
  std::vector<std::string> names;
  for (auto& p : c.getControllerPortVector()) names.push_back(p.getOSInstanceName());
  return names;
}

}  // namespace

// Pins down what each record holds before any setter runs. Unset values differ by field: -1 or
// "-1" where 0 could be a real number, 0 for counts and revisions, an empty string for texts.
TEST(StorageRecords, ConstructionValues) {
  kivDiskInfo disk;
  EXPECT_EQ(disk.getState(), KIV_RESOURCE_STATE_UNKNOWN);
  EXPECT_EQ(disk.getHealth(), KIV_RESOURCE_HEALTH_UNKNOWN);
  EXPECT_EQ(disk.getEventState(), 0);
  EXPECT_EQ(disk.getEventHealth(), 0);
  // The slot is a text, so its unset value is the string "-1" and not an empty one. It also
  // reaches the event JSON, as the "new drive" case further down shows.
  EXPECT_EQ(disk.getSlot(), "-1");
  EXPECT_EQ(disk.getATADeviceNumber(), -1);
  EXPECT_EQ(disk.getOSSGHandle(), -1);
  EXPECT_EQ(disk.getATAMajorRevision(), 0);
  // Both page flags start as true: a drive counts as supporting the page until a caller clears the
  // flag.
  EXPECT_TRUE(disk.getIfTempPageSupported());
  EXPECT_TRUE(disk.getIfSSDWearPageSupported());
  EXPECT_EQ(disk.getCapacityBytes(), 0u);
  EXPECT_FALSE(disk.getDeviceMissing());
  EXPECT_EQ(disk.getPhysicalLocation(), "");

  kivStorageControllerInfo ctl;
  EXPECT_EQ(ctl.getModel(), "");
  EXPECT_EQ(ctl.getProtocol(), "");
  EXPECT_EQ(ctl.getPhysicalLocation(), "");
  EXPECT_EQ(ctl.getDescription(), "");
  EXPECT_EQ(ctl.getChipsetID(), 0u);
  EXPECT_EQ(ctl.getBoardID(), 0u);
  EXPECT_EQ(ctl.getControllerPortListSize(), 0u);
  EXPECT_EQ(ctl.getState(), KIV_RESOURCE_STATE_UNKNOWN);
  EXPECT_EQ(ctl.getHealth(), KIV_RESOURCE_HEALTH_UNKNOWN);

  kivStorageControllerPortInfo p;
  EXPECT_EQ(p.getLastRecoveryTimestamp(), 0);
  EXPECT_EQ(p.getATADeviceNumber(), -1);

  kivLogicalDiskInfo vol;
  EXPECT_EQ(vol.getLastCCResult(), 0);
  EXPECT_FALSE(vol.getErrorInCurrentPass());
  EXPECT_EQ(vol.getCCEventMessage(), "");
  EXPECT_FALSE(vol.getDeviceMissing());
  EXPECT_FALSE(vol.getDeletedEventReceived());
  EXPECT_EQ(vol.getPhysicalDiskListSize(), 0u);

  kivStorageEnclosureInfo enc;
  // The box starts at -1, so box 0 stays distinct from an unset one, while the bay and segment
  // counts start at 0.
  EXPECT_EQ(enc.getBox(), -1);
  EXPECT_EQ(enc.getBayCount(), 0);
  EXPECT_EQ(enc.getSegmentCount(), 0);
}

TEST(StorageRecords, OneVirtualBaseAndReferenceUse) {
  kivDiskInfo disk;
  disk.setSerialNumber("S1");
  // This conversion compiles only while the drive record holds a single kivInventoryBase. A
  // second, non-virtual path to that base would make it ambiguous and break the build.
  kivInventoryBase& base = disk;  // unambiguous: one virtual base
  // The call goes through the base reference yet returns the drive's own layout with its "Data"
  // member, so it is dispatched virtually.
  EXPECT_EQ(base.getVariableData()["Data"]["SerialNumber"], "S1");
  // Writing through the status reference and reading through the drive shows that both reach the
  // same state field, not two copies of it.
  kivStatusInfo& status = disk;
  status.setState(KIV_RESOURCE_STATE_FAILED);
  EXPECT_EQ(disk.getState(), KIV_RESOURCE_STATE_FAILED);
  // Destruction through the base releases the whole record.
  std::unique_ptr<kivInventoryBase> owned(new kivLogicalDiskInfo());
  // Deletes a volume record through a base pointer, which is defined only with a virtual
  // destructor in the base. There is no expectation to fail here; a mistake would show as a crash
  // or in a memory checker.
  owned.reset();
}

// Follows both list types through add, delete, replace and clear. Later indexes depend on earlier
// steps, because deleting an entry moves the ones after it down by one.
TEST(StorageRecords, PortListOperations) {
  kivStorageControllerInfo c;
  for (const char* h : {"A", "B", "C"}) {
    // The port lives for one loop pass only, so the names read after the loop must come from
    // copies held by the list.
    auto p = port(h);
    c.addControllerPort(p);
  }
  // Removing index 0 from A, B, C leaves B at 0 and C at 1, which is why the replacement at index
  // 1 below hits C and gives B, D.
  c.deleteControllerPort(0);
  EXPECT_EQ(portNames(c), (std::vector<std::string>{"B", "C"}));
  auto d = port("D");
  c.setControllerPort(1, d);
  EXPECT_EQ(portNames(c), (std::vector<std::string>{"B", "D"}));
  EXPECT_EQ(c.getControllerPort(0).getOSInstanceName(), "B");
  c.clearControllerPortList();
  EXPECT_EQ(c.getControllerPortListSize(), 0u);
  EXPECT_TRUE(c.getControllerPortVector().empty());

  kivLogicalDiskInfo v;
  std::vector<std::string> members = {"S1", "S2", "S3"};
  for (auto& m : members) v.addPhysicalDisk(m);
  // Deletes the last entry first, then the first one: S1, S2, S3 becomes S1, S2 and then S2. Both
  // ends of the list are covered this way.
  v.deletePhysicalDisk(2);
  EXPECT_EQ(v.getPhysicalDiskVector(), (std::vector<std::string>{"S1", "S2"}));
  v.deletePhysicalDisk(0);
  EXPECT_EQ(v.getPhysicalDiskVector(), (std::vector<std::string>{"S2"}));
}

// Index rule for both lists: writing or deleting past the end is ignored, and reading past the end
// gives an empty value instead of failing.
TEST(StorageRecords, IndexPastTheEndChangesNothing) {
  kivStorageControllerInfo c;
  auto a = port("A");
  c.addControllerPort(a);
  auto z = port("Z");
  // With one port in the list, index 1 is the first one past the end. Setting it must not append,
  // so growing the list takes addControllerPort.
  c.setControllerPort(1, z);
  c.deleteControllerPort(5);
  EXPECT_EQ(portNames(c), std::vector<std::string>{"A"});
  // The result looks like a port whose name was never set, so a caller that must tell the two
  // apart has to check the list size first.
  EXPECT_EQ(c.getControllerPort(1).getOSInstanceName(), "");
  kivLogicalDiskInfo v;
  std::string m = "S1";
  v.addPhysicalDisk(m);
  v.setPhysicalDisk(3, m);
  v.deletePhysicalDisk(1);
  EXPECT_EQ(v.getPhysicalDiskVector(), std::vector<std::string>{"S1"});
  EXPECT_EQ(v.getPhysicalDisk(1), "");
}

// Copies must carry over every kind of value and share none of it. The values set here differ from
// the construction values, so a field left out of a copy would show up as its default.
TEST(StorageRecords, CopiesAreIndependent) {
  kivStorageControllerInfo original;
  original.setModel("M");
  original.setPhysicalLocation("0123456789ABCDEF");
  original.setState(KIV_RESOURCE_STATE_RUNNING);
  original.setHealth(KIV_RESOURCE_HEALTH_OK);
  original.setEventInfoString("ev");
  auto a = port("A");
  a.setLastRecoveryTimestamp(77);
  original.addControllerPort(a);

  kivStorageControllerInfo copy(original);
  auto z = port("Z");
  // Replaces the port in the copy alone. If the two records shared one list, the original would
  // now report "Z" as well.
  copy.setControllerPort(0, z);
  copy.setModel("other");
  EXPECT_EQ(original.getControllerPort(0).getOSInstanceName(), "A");
  EXPECT_EQ(original.getModel(), "M");
  EXPECT_EQ(copy.getControllerPort(0).getOSInstanceName(), "Z");
  // Location, state, health and event text are checked one by one because the controller's event
  // JSON has no state or health in it.
  EXPECT_EQ(copy.getPhysicalLocation(), "0123456789ABCDEF");
  EXPECT_EQ(copy.getState(), KIV_RESOURCE_STATE_RUNNING);
  EXPECT_EQ(copy.getHealth(), KIV_RESOURCE_HEALTH_OK);
  EXPECT_EQ(copy.getEventInfoString(), "ev");

  // Assignment into an existing record is a separate operation from copy construction, so it is
  // tested on its own.
  kivStorageControllerInfo assigned;
  assigned = original;
  // The timestamp sits inside a port, and ports do not appear in the controller's JSON. The
  // comparison on the next line could not notice its loss, so it is read directly.
  EXPECT_EQ(assigned.getControllerPort(0).getLastRecoveryTimestamp(), 77);
  EXPECT_EQ(compactJson(assigned.getVariableData()), compactJson(original.getVariableData()));

  kivLogicalDiskInfo vol;
  std::string m = "S1";
  vol.addPhysicalDisk(m);
  vol.setLastCCResult(3);
  vol.setErrorInCurrentPass(true);
  vol.setCCEventMessage("cc");
  // Despite the equals sign this is copy construction, since volCopy is being created here.
  kivLogicalDiskInfo volCopy = vol;
  std::string other = "S9";
  volCopy.setPhysicalDisk(0, other);
  EXPECT_EQ(vol.getPhysicalDisk(0), "S1");
  EXPECT_EQ(volCopy.getLastCCResult(), 3);
  EXPECT_TRUE(volCopy.getErrorInCurrentPass());
  EXPECT_EQ(volCopy.getCCEventMessage(), "cc");

  kivDiskInfo disk;
  disk.setSlot("4");
  disk.setOSSGHandle(9);
  disk.setIfTempPageSupported(false);
  disk.setDeviceMissing(true);
  // The braces copy the drive into an initializer list and the vector copies it again, so the
  // values must survive two copies in a row.
  std::vector<kivDiskInfo> list{disk};
  list[0].setSlot("5");
  EXPECT_EQ(disk.getSlot(), "4");
  EXPECT_EQ(list[0].getOSSGHandle(), 9);
  EXPECT_FALSE(list[0].getIfTempPageSupported());
  EXPECT_TRUE(list[0].getDeviceMissing());
}

TEST(ResourceStatusTexts, TablesAndOutOfRange) {
  // The position in this list is the numeric value of the state: 2 is "Cancel", 23 is "Running",
  // 24 is "Unconfigured bad". Inserting a state in the middle shifts every later number.
  const std::vector<std::string> states = {
      "Unknown", "Bypassed", "Cancel", "Cancel/Recovery", "Created", "Degraded", "Deleted",
      "Deleted/Recovery", "Diagnostic mode", "Down", "Error", "Failed", "Linkdown", "Loopback",
      "Offline", "Online", "Optimal", "Other", "Partially degraded", "Predictive failure",
      "Rebuild", "Recovering", "Recovery", "Running", "Unconfigured bad"};
  // ASSERT ends the test here on a mismatch. The loop below indexes the real table by this list's
  // size and would run past its end if the table were shorter.
  ASSERT_EQ(states.size(), KIV_RESOURCE_STATE_COUNT);
  for (size_t i = 0; i < states.size(); ++i) {
    // The lookup function and the raw table are both compared, so they cannot drift apart. The
    // expected side is a std::string, which makes this a comparison of content and not of
    // pointers.
    EXPECT_EQ(kivResourceStateText(static_cast<unsigned>(i)), states[i]);
    EXPECT_EQ(kivResourceStateMap[i], states[i]);
  }
  const std::vector<std::string> health = {"Unknown", "Critical", "OK", "Warning"};
  for (size_t i = 0; i < health.size(); ++i)
    EXPECT_EQ(kivResourceHealthText(static_cast<unsigned>(i)), health[i]);

  // Values outside the tables come out as "Unknown", never as a read past the array.
  for (unsigned bad : {25u, 26u, 200u, 255u, 100000u}) EXPECT_STREQ(kivResourceStateText(bad), "Unknown");
  // Four health texts use the values 0 to 3, so 4 is the first one outside.
  for (unsigned bad : {4u, 5u, 255u}) EXPECT_STREQ(kivResourceHealthText(bad), "Unknown");

  kivDiskInfo disk;
  // The casts put numbers outside both tables into a record, which checks the "Unknown" fallback
  // on the way to JSON and not just in the lookup functions.
  disk.setState(static_cast<KIV_RESOURCE_STATE>(250));
  disk.setHealth(static_cast<KIV_RESOURCE_HEALTH>(9));
  kivStatusInfo& status = disk;
  Json::Value expected = parseJson(R"({"Health":"Unknown","State":"Unknown"})");
  // The qualified name switches off virtual dispatch. A plain call would run the drive's version,
  // which returns the "Drive" event layout without any status.
  EXPECT_EQ(status.kivStatusInfo::getVariableData(), expected);
}

// The whole text must match apart from letter case. A leading part such as "Unconfigured", an
// empty text or a trailing space as in "Running " is not found.
TEST(ResourceStatusTexts, CaseInsensitiveReverseLookup) {
  struct Case {
    const char* text;
    bool found;
    // Meaningful only in rows where found is true; the 0 in the other rows is never compared.
    int value;
  } cases[] = {
      {"Unconfigured bad", true, 24}, {"UNCONFIGURED BAD", true, 24}, {"unCONFigured Bad", true, 24},
      {"running", true, 23},          {"cancel/recovery", true, 3},   {"Cancel", true, 2},
      {"Unconfigured", false, 0},     {"", false, 0},                 {"Running ", false, 0},
  };
  for (const auto& c : cases) {
    // The start value is one that no row expects as a match. A hit therefore proves that the
    // output was written, and a miss that still shows OTHER proves that it was left alone.
    KIV_RESOURCE_STATE value = KIV_RESOURCE_STATE_OTHER;
    EXPECT_EQ(kivResourceStateFromText(c.text, value), c.found) << c.text;
    EXPECT_EQ(value, c.found ? c.value : KIV_RESOURCE_STATE_OTHER) << c.text;
  }
  KIV_RESOURCE_STATE embedded = KIV_RESOURCE_STATE_OTHER;
  // The explicit length 8 keeps the zero byte and the x: six letters, one zero byte, one more
  // letter. A comparison that stopped at the zero byte would see just "Online" and wrongly report
  // a match.
  EXPECT_FALSE(kivResourceStateFromText(std::string("Online\0x", 8), embedded));
  KIV_RESOURCE_HEALTH h = KIV_RESOURCE_HEALTH_UNKNOWN;
  EXPECT_TRUE(kivResourceHealthFromText("warning", h));
  EXPECT_EQ(h, KIV_RESOURCE_HEALTH_WARNING);
  EXPECT_FALSE(kivResourceHealthFromText("Fine", h));
}

// Each record against the JSON it must give, both operations, compared as JSON values.
TEST(StorageRecordsJson, VariableAndInventoryData) {
  // One row per record setup. A factory is stored instead of a record, so each record is built
  // inside the loop and freed at the end of its own pass.
  struct Case {
    const char* name;
    std::function<std::unique_ptr<kivInventoryBase>()> make;
    const char* variableData;
    // The text "null" stands for a JSON null, meaning that the record gives nothing for that
    // operation.
    const char* inventoryData;
  };
  const std::vector<Case> cases = {
      {"new status record", [] { return std::unique_ptr<kivInventoryBase>(new kivStatusInfo); },
       R"({"Health":"Unknown","State":"Unknown"})", R"({"Health":"Unknown","State":"Unknown"})"},
      {"status record",
       [] {
         // The record is filled through its concrete type, because the setters belong to the
         // derived classes, and is handed to the base pointer only on return.
         auto r = new kivStatusInfo;
         r->setState(KIV_RESOURCE_STATE_UNCONFIGURED_BAD);
         r->setHealth(KIV_RESOURCE_HEALTH_WARNING);
         // The event state is kept apart from the state: the expected texts still say
         // "Unconfigured bad", not "Online".
         r->setEventState(KIV_RESOURCE_STATE_ONLINE);
         return std::unique_ptr<kivInventoryBase>(r);
       },
       R"({"Health":"Warning","State":"Unconfigured bad"})",
       R"({"Health":"Warning","State":"Unconfigured bad"})"},
      {"disk status record",
       [] {
         // Gives the same event JSON as the plain status record but null for inventory, so the two
         // types are not interchangeable there.
         auto r = new kivDiskStatusInfo;
         r->setState(KIV_RESOURCE_STATE_FAILED);
         r->setHealth(KIV_RESOURCE_HEALTH_CRITICAL);
         return std::unique_ptr<kivInventoryBase>(r);
       },
       R"({"Health":"Critical","State":"Failed"})", "null"},
      {"controller location",
       [] {
         auto r = new kivIOControllerPhyLoc;
         r->setPhysicalLocation("0001000200030004");
         r->setDescription("PCI 0000:03:00.0 Slot 3");
         return std::unique_ptr<kivInventoryBase>(r);
       },
       R"({"Description":"PCI 0000:03:00.0 Slot 3","PhysicalLocation":"0001000200030004"})", "null"},
      {"drive location",
       [] {
         auto r = new kivDiskPhyLoc;
         r->setPhysicalLocation("FFFFFFFFFFFFFFFF");
         r->setSlot("7");
         return std::unique_ptr<kivInventoryBase>(r);
       },
       R"({"PhysicalLocation":"FFFFFFFFFFFFFFFF","Slot":"7"})", "null"},
      {"volume OEM",
       [] {
         auto r = new kivLogicalDiskOEMInfo;
         r->setDeviceName("naa.600");
         return std::unique_ptr<kivInventoryBase>(r);
       },
       R"({"DeviceName":"naa.600"})", "null"},
      {"controller port",
       [] {
         // A port gives null for both operations even with a name and state set, so its values can
         // be read only through its accessors.
         auto r = new kivStorageControllerPortInfo;
         r->setOSInstanceName("/sys/class/scsi_host/host0");
         r->setState(KIV_RESOURCE_STATE_RUNNING);
         return std::unique_ptr<kivInventoryBase>(r);
       },
       "null", "null"},
      {"new drive", [] { return std::unique_ptr<kivInventoryBase>(new kivDiskInfo); },
       R"({"Data":{"CapacityBytes":0,"Manufacturer":"","MediaType":"","Model":"",
            "Oem":{"PhysicalLocation":"","Slot":"-1"},"PartNumber":"","Revision":"",
            "SerialNumber":""},"EventInfo":"","Type":"Drive"})",
       "null"},
      {"drive",
       [] {
         auto r = new kivDiskInfo;
         r->setCapacityBytes(18000000000000000000ull);  // above the signed 64-bit range
         r->setManufacturer("SEAGATE");
         r->setMediaType("HDD");
         r->setModel("ST600MM0088");
         r->setPhysicalLocation("00AB00CD00EF0011");
         r->setSlot("3");
         r->setPartNumber("KV-H06S10A");
         r->setRevision("N003");
         r->setSerialNumber("W0M1ABCD");
         r->setEventInfoString("Drive failed.");
         r->setState(KIV_RESOURCE_STATE_FAILED);   // no status in event data
         r->setProtocol("SAS");                    // not part of the event data
         r->setOSDeviceName("naa.5000c500");
         return std::unique_ptr<kivInventoryBase>(r);
       },
       R"({"Data":{"CapacityBytes":18000000000000000000,"Manufacturer":"SEAGATE","MediaType":"HDD",
            "Model":"ST600MM0088","Oem":{"PhysicalLocation":"00AB00CD00EF0011","Slot":"3"},
            "PartNumber":"KV-H06S10A","Revision":"N003","SerialNumber":"W0M1ABCD"},
            "EventInfo":"Drive failed.","Type":"Drive"})",
       "null"},
      {"controller",
       [] {
         auto r = new kivStorageControllerInfo;
         r->setFirmwareVersion("4.680.00-8527");
         r->setManufacturer("Broadcom");
         r->setModel("Broadcom / LSI MegaRAID SAS 9361-4i Controller");
         r->setPhysicalLocation("0102030405060708");
         r->setDescription("PCI 0000:5e:00.0");
         r->setPartNumber("KV-R9361I4");
         r->setProtocol("SAS/SATA");
         r->setSerialNumber("SK12345678");
         r->setEventInfoString("The storage controller port(s) are now online.");
         // Neither the chipset ID nor the port added below appears in the expected text; the event
         // data leaves both out.
         r->setChipsetID(0x005D1000);
         auto p = port("/sys/class/scsi_host/host1");
         r->addControllerPort(p);
         return std::unique_ptr<kivInventoryBase>(r);
       },
       R"({"Data":{"FirmwareVersion":"4.680.00-8527","Manufacturer":"Broadcom",
            "Model":"Broadcom / LSI MegaRAID SAS 9361-4i Controller",
            "Oem":{"Description":"PCI 0000:5e:00.0","PhysicalLocation":"0102030405060708"},
            "PartNumber":"KV-R9361I4","Protocol":"SAS/SATA","SerialNumber":"SK12345678"},
            "EventInfo":"The storage controller port(s) are now online.","Type":"Controller"})",
       "null"},
      {"volume without members",
       [] {
         // With no member drives the "Drives" key is missing altogether, not an empty array, so a
         // reader must accept its absence.
         auto r = new kivLogicalDiskInfo;
         r->setCapacityBytes(299439751168ull);
         r->setDurableName("600605b00d8f1e2026a0c1f21a6d5b10");
         // An empty device name is still written, as "Oem":{"DeviceName":""}. Only the drive list
         // is dropped when empty.
         r->setDeviceName("");
         r->setRAIDLevel("RAID1");
         r->setDescription("not in event data");
         return std::unique_ptr<kivInventoryBase>(r);
       },
       R"({"Data":{"CapacityBytes":299439751168,"DurableName":"600605b00d8f1e2026a0c1f21a6d5b10",
            "Oem":{"DeviceName":""},"VolumeType":"RAID1"},"EventInfo":"","Type":"Volume"})",
       "null"},
      {"volume with members",
       [] {
         auto r = new kivLogicalDiskInfo;
         std::string a = "A", b = "B";
         // Members appear under "Drives" in the order they are added.
         r->addPhysicalDisk(a);
         r->addPhysicalDisk(b);
         r->setDeviceName("vmhba2:C2:T0:L0");
         r->setEventInfoString("Volume degraded.");
         return std::unique_ptr<kivInventoryBase>(r);
       },
       R"({"Data":{"CapacityBytes":0,"Drives":["A","B"],"DurableName":"",
            "Oem":{"DeviceName":"vmhba2:C2:T0:L0"},"VolumeType":""},
            "EventInfo":"Volume degraded.","Type":"Volume"})",
       "null"},
      {"enclosure OEM",
       [] {
         auto r = new kivStorageEnclosureOEMInfo;
         r->setBox(2);
         // The bay count, segment count and PCI location are set to show that they stay out of
         // both results, which hold just the box and the physical location.
         r->setBayCount(8);
         r->setSegmentCount(1);
         r->setPhysicalLocation("1111222233334444");
         r->setControllerPCILocation("0000:5e:00.0");
         return std::unique_ptr<kivInventoryBase>(r);
       },
       R"({"Box":2,"PhysicalLocation":"1111222233334444"})",
       R"({"Box":2,"PhysicalLocation":"1111222233334444"})"},
      {"enclosure",
       [] {
         // The one record here with two different non-null layouts. Event data nests the fields
         // under "Data" beside "EventInfo" and an outer "Type" of "StorageEnclosure"; inventory
         // data is flat and adds "Status" with health and state.
         auto r = new kivStorageEnclosureInfo;
         r->setFirmwareVersion("0601");
         r->setModel("BP14G+");
         r->setPartNumber("PN-BP");
         r->setSerialNumber("ENC01");
         // This text becomes the inner "Type". The enumerated enclosure type set further down
         // appears in neither result.
         r->setType("Backplane");
         r->setBox(1);
         r->setPhysicalLocation("AAAABBBBCCCCDDDD");
         r->setState(KIV_RESOURCE_STATE_OPTIMAL);
         r->setHealth(KIV_RESOURCE_HEALTH_OK);
         r->setEnclosureType(KIV_STORAGE_ENCLOSURE_TYPE_BACKPLANE);
         return std::unique_ptr<kivInventoryBase>(r);
       },
       R"({"Data":{"FirmwareVersion":"0601","Model":"BP14G+","Oem":{"Box":1,
            "PhysicalLocation":"AAAABBBBCCCCDDDD"},"PartNumber":"PN-BP","SerialNumber":"ENC01",
            "Type":"Backplane"},"EventInfo":"","Type":"StorageEnclosure"})",
       R"({"FirmwareVersion":"0601","Model":"BP14G+","Oem":{"Box":1,
            "PhysicalLocation":"AAAABBBBCCCCDDDD"},"PartNumber":"PN-BP","SerialNumber":"ENC01",
            "Status":{"Health":"OK","State":"Optimal"},"Type":"Backplane"})"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to any failure message, since all rows fail on the same source lines.
    SCOPED_TRACE(c.name);
    auto record = c.make();
    // Taken before the other calls and compared again after both operations have run, so a getter
    // that alters the record is caught.
    const std::string before = compactJson(record->getVariableData());
    // The expected text is parsed and written out again, which removes its line breaks and spacing
    // before the comparison.
    EXPECT_EQ(compactJson(record->getVariableData()), compactJson(parseJson(c.variableData)));
    EXPECT_EQ(compactJson(record->getInventoryData()), compactJson(parseJson(c.inventoryData)));
    EXPECT_EQ(compactJson(record->getVariableData()), before);  // the record is left unchanged
  }
}

TEST(StorageRecordsJson, CompactTextKeepsMemberOrderAndUnsignedCapacity) {
  kivDiskInfo disk;
  disk.setSerialNumber("Z");
  // All bits set gives 18446744073709551615, the largest unsigned 64-bit number. Stored as signed
  // it would come out as -1.
  disk.setCapacityBytes(~0ull);
  // Compared with literal text, not with parsed JSON as in the table above, because parsing the
  // expected side would hide a change in member order or spacing.
  EXPECT_EQ(compactJson(disk.getVariableData()),
            "{\"Data\":{\"CapacityBytes\":18446744073709551615,\"Manufacturer\":\"\","
            "\"MediaType\":\"\",\"Model\":\"\",\"Oem\":{\"PhysicalLocation\":\"\",\"Slot\":\"-1\"},"
            "\"PartNumber\":\"\",\"Revision\":\"\",\"SerialNumber\":\"Z\"},\"EventInfo\":\"\","
            "\"Type\":\"Drive\"}");
  // Also rules out storage as a double, which would round this number up to 2 to the power 64,
  // outside the unsigned 64-bit range.
  EXPECT_TRUE(disk.getVariableData()["Data"]["CapacityBytes"].isUInt64());
}

// Accessors are virtual: a derived record's override is what the JSON reads, except the event text,
// which comes from the field.
TEST(StorageRecordsJson, ReadsThroughVirtualAccessors) {
  struct Renamed : kivDiskInfo {
    std::string getModel() const override { return "override"; }
    // Not const, unlike the other two, because it must match the base signature exactly; with
    // override, a mismatch stops the build.
    std::string getSlot() override { return "99"; }
    std::string getEventInfoString() const override { return "not used"; }
  } disk;
  // Sets the stored text while the accessor above returns "not used", so the value found in the
  // JSON tells which of the two was read.
  disk.setEventInfoString("field");
  Json::Value v = disk.getVariableData();
  EXPECT_EQ(v["Data"]["Model"], "override");
  EXPECT_EQ(v["Data"]["Oem"]["Slot"], "99");
  EXPECT_EQ(v["EventInfo"], "field");
}

