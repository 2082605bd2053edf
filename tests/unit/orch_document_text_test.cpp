// The inventory document's text as the ZVK receives it. The aggregator writes it from the managers'
// published lists without building a tree of it; its bytes must be those that writing the whole
// document as one Json::Value tree with the compact writer gives, as the document was sent before.
// Compared for the large server (the real storage, Fibre Channel and network managers over the
// fixture storage back-end and the HBA API and localcli stand-ins) and for a table of documents
// with texts that need escapes, unicode, numbers at their limits, empty objects and arrays, and
// sections left out. A push takes the lists the managers share, never copies through their getters,
// and pushes made while the storage manager rebuilds send whole documents.
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FCResourceManager.h"
#include "NICResourceManager.h"
#include "SASResourceManager.h"
#include "kivFakeResourceManager.h"
#include "kivJsonAggregator.h"
#include "kivResourceManager.h"
#include "kivTestEnvironment.h"
#include "kivTestHbaApi.h"
#include "kivTestJson.h"
#include "kivTestNic.h"
#include "kivTestStorage.h"
#include "kivTestSupport.h"
#include "kivUtils.h"

namespace {

using kivtest::parseJson;

// Payloads of the WriteInventory sends in sending order. sentDocument empties the list before its
// push, so afterwards it holds only what that push gave.
std::vector<std::string> gSent;
int capture(const std::string& command, const std::string& payload) {
  // Any other command is accepted with 0 but not recorded, so an event cannot be mistaken for a
  // document.
  if (command == "WriteInventory") gSent.push_back(payload);
  return 0;
}

// Registered during static initialisation, before a test can run. gRoot is a reference to the
// environment's pointer, so it should be dereferenced in test bodies and helpers, not in other
// static initialisers.
kivtest::ScratchRoot*& gRoot = kivtest::addTestEnvironment(
    [](const kivtest::ScratchRoot& root) {
      return "{\"EnableResources\":[\"All\"],\"LoggingLevel\":\"warning\",\"EnableDebugLog\":false,"
             "\"KIVLogLocation\":\"" + root.path("/log/kiv.log") + "\"}";
    },
    kivtest::EnvironmentSteps().withSimBin().withLogger().withSetUp([](kivtest::ScratchRoot& root) {
      root.mkdir("/opt/orxkiv/tmp");
      kivtest::registerFixtureStorageFactory();
      // From here on the aggregator hands its output to capture, which is how every test below
      // sees the bytes.
      kivJsonAggregator::setSender(capture);
    }));

// What a push sends now; empty when it sends nothing.
std::string sentDocument() {
  // Without this, a push that sends nothing would return the document of the push before it.
  gSent.clear();
  kivJsonAggregator().createInventoryJsonString();
  // Events stay behind the handler's filter: there is no IPMI device here.
  kivJsonAggregator::firstInventoryPushComplete.store(false);
  // At most one document per push. EXPECT is used because an ASSERT macro returns without a value
  // and would not compile in a function that returns a string.
  EXPECT_LE(gSent.size(), 1u);
  return gSent.empty() ? std::string() : gSent.back();
}

// The same document built as one tree from the managers' copying getters and written whole by the
// compact writer; empty when no section has an element.
std::string treeDocument() {
  // Indexed by storage kind minus one: kind 1 is StorageControllers and kind 4 is
  // StorageEnclosures.
  static const char* const kStorage[] = {"StorageControllers", "Drives", "Volumes",
                                         "StorageEnclosures"};
  // A section comes into being with its first appended element, so an empty list leaves the name
  // out of the document instead of giving it an empty array.
  Json::Value sections(Json::objectValue);
  auto append = [&sections](const char* name, const std::vector<Json::Value>& elements) {
    for (const Json::Value& element : elements) sections[name].append(element);
  };
  // Types 0 to 3 are Fibre Channel, host, storage and network, the order in which Managers takes
  // its arguments.
  for (int type = 0; type <= 3; ++type) {
    kivResourceManager* manager = kivFactory().createInstance(type);
    // A type without a manager adds no section, and the others are still written.
    if (manager == nullptr) continue;
    std::vector<Json::Value> elements;
    switch (type) {
      case 0:
        manager->getInventoryJsonObject(elements);
        append("FibreChannelDevices", elements);
        break;
      case 1:
        manager->getInventoryJsonObject(elements);
        // Oem is a single value, not an array, so the last host element wins: for a text, a host
        // object and a numbers object, the numbers object is the section.
        if (!elements.empty()) sections["Oem"] = elements.back();
        break;
      case 2:
        for (int kind = 1; kind <= 4; ++kind) {
          // One vector serves all four kinds. If a getter appends to it, elements left from kind 2
          // would show up under Volumes as well.
          elements.clear();
          manager->getInventoryJsonObject2(kind, elements);
          append(kStorage[kind - 1], elements);
        }
        break;
      default:
        manager->getInventoryJsonObject(elements);
        append("EthernetDevices", elements);
        break;
    }
  }
  // The empty string matches what sentDocument returns when nothing was sent, so the two still
  // compare equal for a document without elements.
  if (sections.empty()) return std::string();
  Json::Value document(Json::objectValue);
  document["HostDataCollection"] = sections;
  Json::StreamWriterBuilder writer;
  // An empty indentation puts the whole text on one line. The other settings stay at the builder's
  // defaults, so these decide the expected escapes and number forms.
  writer["indentation"] = "";
  std::string text = Json::writeString(writer, document);
  // A final line break, if there is one, belongs to the writer and not to the document, and would
  // spoil a comparison by bytes.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Where two texts part, with some bytes around it (the documents are too long to print whole).
std::string difference(const std::string& expected, const std::string& actual) {
  // Ends at the length of the shorter text when one is a prefix of the other: "abc" and "abcd"
  // part at byte 3.
  size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
  // Clamped because the subtraction is unsigned and would wrap. It never exceeds either size, so
  // both substr calls are in range. A difference at byte 100 shows bytes 60 to 159 of each text.
  const size_t from = at < 40 ? 0 : at - 40;
  return "sizes " + std::to_string(expected.size()) + " and " + std::to_string(actual.size()) +
         ", first difference at byte " + std::to_string(at) + "\n  tree: ..." +
         expected.substr(from, 100) + "\n  sent: ..." + actual.substr(from, 100);
}

// Both texts are made from whatever the installed managers publish at the moment, so no build may
// run between the two calls.
void expectSameBytes(const std::string& what) {
  const std::string tree = treeDocument();
  const std::string sent = sentDocument();
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both documents in full on a failure.
  EXPECT_TRUE(tree == sent) << what << ": " << difference(tree, sent);
}

// Puts managers in the four types' places for one test and the ones before back afterwards.
class Managers {
 public:
  // The pointers are borrowed, not owned. Declare this object after the managers it is given: it
  // is then destroyed first, and the factory has its earlier instances back before those managers
  // are gone.
  Managers(kivResourceManager* fc, kivResourceManager* host, kivResourceManager* storage,
           kivResourceManager* nic) {
    kivResourceManager* managers[] = {fc, host, storage, nic};
    for (int type = 0; type < 4; ++type)
      previous_[type] = kivFactory::replaceInstance(type, managers[type]);
  }
  ~Managers() {
    for (int type = 0; type < 4; ++type) kivFactory::replaceInstance(type, previous_[type]);
  }

 private:
  // What replaceInstance returned for each type, put back under the same index by the destructor.
  kivResourceManager* previous_[4] = {};
};

// A host element shaped as the host manager builds it.
Json::Value hostElement() {
  return parseJson(R"({"CollectionInfo":{"CollectionFrequencyMin":60,"CollectionType":"FieldAssist",
    "LastCollection":"2026-12-27T07:19:19Z"},"HostOSInfo":{"HostName":"esx-large-01",
    "IPv4Addresses":[{"Address":"10.20.30.40"},{"Address":"192.168.1.7"}],"OSDescription":"VMkernel",
    "OSName":"VMware ESXi","OSType":"Hypervisor","TotalSystemMemoryGiB":1536,"Version":"8.0.2"}})");
}

// ---- The large server ----

// The large server of the document benchmark: 8 controllers of 30 drives and 8 three-drive volumes
// each, 8 dual-port Fibre Channel adapters and 16 network ports, with the benchmark's texts.
Json::Value largeStorage() {
  // The totals the test expects follow from these loops: 8 controllers, 8 * 30 = 240 drives and 8
  // * 8 = 64 volumes.
  Json::Value fixture(Json::objectValue);
  for (int c = 0; c < 8; ++c) {
    Json::Value controller(Json::objectValue);
    controller["id"] = "c" + std::to_string(c);
    char pci[16];
    // The bus number runs from 3b for controller 0 to 42 for controller 7, so each controller has
    // an address of its own.
    std::snprintf(pci, sizeof pci, "0000:%02x:00.0", 0x3b + c);
    controller["pci"] = pci;
    Json::Value& record = controller["record"];
    record["Model"] = "Broadcom / LSI MegaRAID SAS-3 3108 [Invader]";
    record["SerialNumber"] = "SK" + std::to_string(100000 + c);
    record["FirmwareVersion"] = "4.680.00-8527";
    record["Manufacturer"] = "Broadcom / LSI";
    record["Protocol"] = "SAS/SATA";
    record["PhysicalLocation"] = "0301010002EE0902";
    record["Description"] = "PCI 0000:3b:00.0 r001u01p0i02";
    record["State"] = "Running";
    record["Health"] = "OK";
    for (int d = 0; d < 30; ++d) {
      // Controller and drive number are joined as c * 100 + d, which is unique while d stays below
      // 100. Drive 5 of controller 2 gets serial Z4013PKR205 and location 3801011002050902, 16
      // digits as for a real bay.
      Json::Value drive = kivtest::fixtureDrive(
          "Z4013PKR" + std::to_string(c * 100 + d), std::to_string(d),
          "380101" + std::to_string(100000 + c * 100 + d) + "0902");
      drive["Model"] = "ST1200MM0099";
      drive["Revision"] = "ST31";
      // The cast selects the unsigned 64-bit constructor. Where Json::UInt64 is not unsigned long
      // long, the bare literal would be ambiguous between the numeric overloads.
      drive["CapacityBytes"] = Json::UInt64(1200243695616ULL);
      controller["drives"].append(drive);
    }
    for (int v = 0; v < 8; ++v) {
      Json::Value volume(Json::objectValue);
      // The number always has four digits, which completes a name of 32 hex digits. Volume 3 of
      // controller 2 ends in 1023.
      volume["DurableName"] = "600605b00a1b2c3d2f3e4a5b6c7d" + std::to_string(1000 + c * 10 + v);
      volume["RAIDLevel"] = "RAID5";
      volume["CapacityBytes"] = Json::UInt64(2400487391232ULL);
      // Each volume takes the next three drives of its own controller: volume 0 has drives 0 to 2
      // and volume 7 has 21 to 23. Drives 24 to 29 belong to no volume.
      for (int m = 0; m < 3; ++m)
        volume["Drives"].append("Z4013PKR" + std::to_string(c * 100 + v * 3 + m));
      // Letters a to h, starting again with each controller, so device names repeat across
      // controllers while durable names do not.
      volume["DeviceName"] = "/dev/sd" + std::string(1, static_cast<char>('a' + v));
      volume["State"] = "Optimal";
      volume["Health"] = "OK";
      controller["volumes"].append(volume);
    }
    fixture["controllers"].append(controller);
  }
  return fixture;
}

std::string largeFibreChannel() {
  std::string text = "library\n";
  // snprintf cuts what does not fit. A longer adapter text must stay below 512 bytes with its line
  // break, or the next line would be joined to it.
  char line[512];
  for (int i = 0; i < 8; ++i) {
    // The index is passed four times: for the name, for the serial number, and as the high and low
    // byte that end the node name.
    std::snprintf(line, sizeof line,
                  "adapter name=qlogic-qle2692-%d manufacturer=\"QLogic Corporation\" "
                  "serial=RFD1834K4%04d model=QLE2692 description=\"QLE2692 Dual Port 16Gb FC to "
                  "PCIe Gen3 x8 Adapter\" node=20:00:f4:e9:d4:58:%02x:%02x hardware=BK3210407-43 "
                  "driver=4.1.22.0 rom=3.62 firmware=\"8.08.204 (d0d5)\" driver-name=qlnativefc\n",
                  i, i, i / 256, i % 256);
    text += line;
    for (int p = 0; p < 2; ++p) {
      // Port lines name no adapter, so they have to follow the line of theirs. The port number is
      // the second byte of the WWN, and the address counts through all ports: port 1 of adapter 3
      // has 2 * 3 + 1 = 7, giving 0x010700.
      std::snprintf(line, sizeof line,
                    "port wwn=21:%02x:f4:e9:d4:58:%02x:%02x state=online fcid=0x01%02x00 speed=16\n",
                    p, i / 256, i % 256, (2 * i + p) % 256);
      text += line;
    }
  }
  return text;
}

void writeLargeNetwork() {
  std::vector<kivtest::NicPort> ports;
  for (int i = 0; i < 16; ++i) {
    char pci[16], mac[20];
    // Two ports share a device as its functions 0 and 1: port 5 is at 0000:32:00.1.
    std::snprintf(pci, sizeof pci, "0000:%02x:00.%d", 0x30 + i / 2, i % 2);
    std::snprintf(mac, sizeof mac, "b0:26:28:4e:00:%02x", i);
    const std::string name = "vmnic" + std::to_string(i);
    kivtest::NicPort port = kivtest::nicPort(name, pci, "Up", "25000", mac);
    port.driver = "bnxtnet";
    port.mtu = "9000";
    port.description = "Broadcom BCM57414 NetXtreme-E 10Gb/25Gb RDMA Ethernet Controller";
    ports.push_back(port);
    kivtest::writeNicDetails(*gRoot, name, "223.0.161.0 /pkg 223.1.96.0", "DA", "Up");
  }
  // The list is written once with all ports, while the details were written for each port in the
  // loop. A port needs both, under the same name.
  kivtest::writeNicList(*gRoot, ports);
}

TEST(DocumentText, TheLargeServerAsTheTreeGaveIt) {
  // All fixtures are laid out before the cacheBuild calls below, which read them.
  kivtest::writeStorageFixture(*gRoot, largeStorage());
  kivtest::writeHbaConf(gRoot->dir(),
                        "kivhbaapi\t" + kivtest::installHbaapiCopy(gRoot->dir()) + "\n");
  kivtest::writeHbaapiFixture(gRoot->dir(), largeFibreChannel());
  writeLargeNetwork();
  kivUtils().initFcInfoMap();
  kivUtils().initFcNameMap();

  SASResourceManager storage;
  FCResourceManager fc;
  NICResourceManager nic;
  // The fakes take the journal by reference, so it is declared before them and outlives them.
  kivtest::Journal journal;
  kivtest::FakeResourceManager host(1, journal);
  host.setElements(0, {hostElement()});
  Managers managers(&fc, &host, &storage, &nic);
  storage.cacheBuild();
  fc.cacheBuild();
  nic.cacheBuild();

  const std::string sent = sentDocument();
  // Const on purpose: operator[] on a const value gives null for a missing section, of size 0,
  // instead of inserting it.
  const Json::Value document = parseJson(sent)["HostDataCollection"];
  // The counts come first because equal bytes alone would also hold for two empty documents.
  ASSERT_EQ(document["Drives"].size(), 240u) << sent.substr(0, 400);
  EXPECT_EQ(document["StorageControllers"].size(), 8u);
  EXPECT_EQ(document["Volumes"].size(), 64u);
  EXPECT_EQ(document["FibreChannelDevices"].size(), 8u);
  EXPECT_EQ(document["EthernetDevices"].size(), 16u);
  EXPECT_TRUE(document["Oem"].isObject());
  // The fixture has no enclosures, so the name must be absent, not present with an empty array.
  EXPECT_FALSE(document.isMember("StorageEnclosures"));
  expectSameBytes("large server");
}

// Pushes while the storage manager rebuilds, as the push thread and the storage thread meet: every
// document is whole, each section as one build published it. Only the controllers' serial numbers
// change between builds, so no build raises an event.
TEST(DocumentText, PushesDuringBuildsSendWholeDocuments) {
  // Both controllers get the same serial number, so a section put together from two builds would
  // show two different ones.
  auto storageOf = [](const std::string& serial) {
    Json::Value fixture(Json::objectValue);
    for (int c = 0; c < 2; ++c) {
      Json::Value controller(Json::objectValue);
      controller["id"] = "c" + std::to_string(c);
      controller["record"]["SerialNumber"] = serial;
      controller["record"]["State"] = "Running";
      controller["record"]["Health"] = "OK";
      for (int d = 0; d < 10; ++d)
        controller["drives"].append(kivtest::fixtureDrive(
            "D" + std::to_string(c * 100 + d), std::to_string(d), "38010100000" + std::to_string(d)));
      fixture["controllers"].append(controller);
    }
    return fixture;
  };
  // The factory is a single instance shared by the tests, so it is reset before this fixture and
  // again at the end.
  kivtest::FixtureStorageFactory::getInstance()->reset();
  kivtest::Journal journal;
  kivtest::FakeResourceManager fc(0, journal), host(1, journal), nic(3, journal);
  SASResourceManager storage;
  Managers managers(&fc, &host, &storage, &nic);
  kivtest::writeStorageFixture(*gRoot, storageOf("A"));
  // One build is published before the thread starts, so even the first push finds all 20 drives.
  storage.cacheBuild();

  std::atomic<bool> built{false};
  std::thread builder([&] {
    for (int i = 0; i < 20; ++i) {
      // Starts with B because A is already published, so each build changes the serial number. The
      // last one, i = 19, leaves A.
      kivtest::writeStorageFixture(*gRoot, storageOf(i % 2 == 0 ? "B" : "A"));
      storage.cacheBuild();
    }
    built = true;
  });
  int pushes = 0;
  // The second condition guarantees one checked push even when the builder finishes before the
  // loop is first tested.
  while (!built.load() || pushes == 0) {
    const std::string sent = sentDocument();
    const Json::Value document = parseJson(sent)["HostDataCollection"];
    ++pushes;
    ASSERT_EQ(document["Drives"].size(), 20u) << sent;
    const Json::Value& controllers = document["StorageControllers"];
    ASSERT_EQ(controllers.size(), 2u) << sent;
    // Either build may be the one that was sent. What matters is that the second controller agrees
    // with the first.
    const std::string serial = controllers[0]["SerialNumber"].asString();
    EXPECT_TRUE(serial == "A" || serial == "B") << sent;
    EXPECT_EQ(controllers[1]["SerialNumber"].asString(), serial) << "two builds in one section";
  }
  // The thread uses storage and storageOf by reference, so it has to end before the reset and
  // before they go out of scope.
  builder.join();
  kivtest::FixtureStorageFactory::getInstance()->reset();
}

// ---- Documents of every kind of value ----

Json::Value text(const std::string& s) { return Json::Value(s); }

// Json::Value keeps its members sorted by key, so their order here does not affect the text. A key
// given twice keeps the later value.
Json::Value object(std::initializer_list<std::pair<const char*, Json::Value>> members) {
  Json::Value o(Json::objectValue);
  for (const auto& m : members) o[m.first] = m.second;
  return o;
}

// Starts as an array value, so an empty list gives [] and not null.
Json::Value array(std::initializer_list<Json::Value> elements) {
  Json::Value a(Json::arrayValue);
  for (const Json::Value& e : elements) a.append(e);
  return a;
}

// Filled by position in cases(): Fibre Channel, host, the storage kinds 1 to 4, then network. An
// empty vector means the section is left out.
struct Case {
  const char* name;
  std::vector<Json::Value> fc, host, controllers, drives, volumes, enclosures, nic;
};

std::vector<Case> cases() {
  const double inf = std::numeric_limits<double>::infinity();
  // The Nul text needs its explicit length, 6 + 1 + 5 = 12, or it would end at "before". The last
  // member puts a quote, a line break and a backslash in a key, since keys are escaped too.
  Json::Value escapes = object({
      {"Quote", text("say \"hi\"")},
      {"Backslash", text("C:\\dir\\file")},
      {"Slash", text("a/b")},
      {"Controls", text("\b\f\n\r\t \x01\x1f\x7f")},
      {"Nul", text(std::string("before\0after", 12))},
      {"Empty", text("")},
      {"na\"me\n\\", text("key with escapes")},
  });
  // Characters of two, three and four UTF-8 bytes. Invalid holds bytes that can start no sequence,
  // a lone continuation byte and a three-byte character cut after two. Such input has to come out
  // as the tree writer gives it.
  Json::Value unicode = object({
      {"Latin", text("Caf\xc3\xa9 M\xc3\xbcller")},
      {"Cjk", text("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e")},
      {"Emoji", text("\xf0\x9f\x98\x80 \xe2\x82\xac")},
      {"Invalid", text("\xff\xfe \x80 \xe6\x97")},
      {"cl\xc3\xa9", text("unicode key")},
  });
  // Whole is a real and must keep the form the writer gives reals, not that of the integer 3.
  // Infinity and NaN have no JSON form, which is one reason to compare texts instead of parsed
  // values.
  Json::Value numbers = object({
      {"Zero", Json::Value(0)},
      {"Negative", Json::Value(-1)},
      {"Int64Min", Json::Value(std::numeric_limits<Json::Int64>::min())},
      {"Int64Max", Json::Value(std::numeric_limits<Json::Int64>::max())},
      {"UInt64Max", Json::Value(std::numeric_limits<Json::UInt64>::max())},
      {"CapacityBytes", Json::Value(Json::UInt64(1000204886016ULL))},
      {"Tenth", Json::Value(0.1)},
      {"Whole", Json::Value(3.0)},
      {"Huge", Json::Value(1e300)},
      {"Tiny", Json::Value(-2.5e-7)},
      {"Denormal", Json::Value(5e-324)},
      {"Infinite", Json::Value(inf)},
      {"NotANumber", Json::Value(std::nan(""))},
      {"True", Json::Value(true)},
      {"False", Json::Value(false)},
      {"Null", Json::Value()},
  });
  // Nested is [[],{},[[]]], so empty containers appear both as members and as elements.
  Json::Value empties = object({
      {"Object", Json::Value(Json::objectValue)},
      {"Array", Json::Value(Json::arrayValue)},
      {"Nested", array({Json::Value(Json::arrayValue), Json::Value(Json::objectValue),
                        array({Json::Value(Json::arrayValue)})})},
  });
  // Wraps the leaf 40 times, in turn as an array and as an object: ["leaf",0], then
  // {"In":["leaf",0]}, then [{"In":["leaf",0]},2]. The outermost level, i = 39, is an object.
  Json::Value deep = Json::Value("leaf");
  for (int i = 0; i < 40; ++i)
    deep = i % 2 == 0 ? array({deep, Json::Value(i)}) : object({{"In", deep}});

  // A list holding one null or one empty object is not an empty list, so its section stays in the
  // document. The case with nothing at all must remain last, because the test checks after its
  // loop that the last push sent nothing.
  return {
      {"escapes", {escapes}, {escapes}, {escapes}, {escapes, escapes}, {}, {}, {escapes}},
      {"unicode", {unicode}, {unicode}, {}, {unicode}, {}, {unicode}, {unicode}},
      {"numbers", {numbers, numbers}, {numbers}, {numbers}, {}, {numbers}, {}, {}},
      {"empty objects and arrays", {Json::Value(Json::objectValue)},
       {Json::Value(Json::objectValue)}, {Json::Value(Json::arrayValue)}, {empties}, {}, {},
       {Json::Value(Json::objectValue), empties}},
      {"sections left out: controllers and volumes, no drives, enclosures, adapters or ports",
       {}, {}, {object({{"Id", text("c0")}})}, {}, {object({{"Id", text("v0")}})}, {}, {}},
      {"the host alone", {}, {hostElement()}, {}, {}, {}, {}, {}},
      {"several host elements: the last one", {}, {text("first"), hostElement(), numbers}, {}, {},
       {}, {}, {}},
      {"the host element an array, null elements", {Json::Value()},
       {array({text("a"), Json::Value()})}, {}, {}, {}, {}, {Json::Value(), Json::Value()}},
      {"deep nesting", {deep}, {}, {}, {}, {}, {deep}, {}},
      {"nothing at all", {}, {}, {}, {}, {}, {}, {}},
  };
}

TEST(DocumentText, EveryKindOfValueAsTheTreeGaveIt) {
  kivtest::Journal journal;
  kivtest::FakeResourceManager fc(0, journal), host(1, journal), storage(2, journal),
      nic(3, journal);
  Managers managers(&fc, &host, &storage, &nic);
  for (const Case& c : cases()) {
    // The fakes serve all cases, so every list is set each time, the empty ones too; otherwise
    // elements of the case before would remain. List 0 is what getInventoryJsonObject returns, and
    // 1 to 4 are the storage kinds.
    fc.setElements(0, c.fc);
    host.setElements(0, c.host);
    storage.setElements(1, c.controllers);
    storage.setElements(2, c.drives);
    storage.setElements(3, c.volumes);
    storage.setElements(4, c.enclosures);
    nic.setElements(0, c.nic);
    expectSameBytes(c.name);
  }
  // The last case has no element at all: nothing is sent.
  EXPECT_TRUE(gSent.empty());
}

// ---- Sharing ----

// Shares one list for every kind, which its copying getters copy, and counts their calls.
class SharingManager final : public kivtest::FakeResourceManager {
 public:
  // The base class gets its own copy of the element for every kind, so the getters still return
  // correct data. A push that used them would give the right document and be caught only by the
  // count.
  SharingManager(int type, kivtest::Journal& journal, Json::Value element)
      : FakeResourceManager(type, journal),
        list(std::make_shared<const std::vector<Json::Value>>(1, element)) {
    for (int kind = 0; kind <= 4; ++kind) setElements(kind, *list);
  }
  int getInventoryJsonObject(std::vector<Json::Value>& inventory) override {
    ++copies;
    return FakeResourceManager::getInventoryJsonObject(inventory);
  }
  int getInventoryJsonObject2(int kind, std::vector<Json::Value>& inventory) override {
    ++copies;
    return FakeResourceManager::getInventoryJsonObject2(kind, inventory);
  }
  int getInventorySnapshot(int, Snapshot& snapshot) override {
    // Hands out another reference to the same const vector, whatever the kind, so no element is
    // copied and nothing is counted.
    snapshot = list;
    return 0;
  }

  const Snapshot list;
  int copies = 0;
};

TEST(DocumentText, APushTakesTheSharedListsWithoutCopyingThem) {
  kivtest::Journal journal;
  SharingManager fc(0, journal, object({{"WWPN", text("21:00:f4:e9:d4:58:dd:b7")}}));
  SharingManager host(1, journal, hostElement());
  SharingManager storage(2, journal, object({{"SerialNumber", text("SK100000")}}));
  SharingManager nic(3, journal, object({{"MACAddress", text("b0:26:28:4e:00:00")}}));
  Managers managers(&fc, &host, &storage, &nic);
  // The document is checked through the push alone: treeDocument reads through the getters and
  // would raise the counts.
  const Json::Value document = parseJson(sentDocument())["HostDataCollection"];
  for (const char* section : {"FibreChannelDevices", "StorageControllers", "Drives", "Volumes",
                              "StorageEnclosures", "EthernetDevices"})
    EXPECT_EQ(document[section].size(), 1u) << section;
  EXPECT_EQ(document["Oem"], hostElement());
  // The counters only go up, so a sum of 0 means that no manager was read through a getter.
  EXPECT_EQ(fc.copies + host.copies + storage.copies + nic.copies, 0)
      << "the push copied the managers' lists through their getters";
}

}  // namespace
