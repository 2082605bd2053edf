// The HBA API loader against copies of the vendor library stand-in (sim/hbaapi): library indexes and
// statuses, the adapter table, handle routing, missing entry points, failed opens, the table bounds,
// the checks of the files it loads, and the stand-in's own functions kept out of libkiv's reach.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "kivHbaLoader.h"
#include "kivTestEnvironment.h"
#include "kivTestHbaApi.h"
#include "kivTestSupport.h"

namespace {

kivtest::ScratchRoot*& root = kivtest::addTestEnvironment(
    [](const kivtest::ScratchRoot& scratch) {
      return "{\"LoggingLevel\":\"Info\",\"KIVLogLocation\":\"" + scratch.path("/log/kiv.log") +
             "\"}";
    },
    kivtest::EnvironmentSteps().withLogger());

const char* const kAdapter =
    "adapter name=%s serial=%s model=QLE2692 description=\"QLE2692 Dual Port 16Gb FC to PCIe Gen3 "
    "x8 Adapter\" node=20:00:f4:e9:d4:58:dd:b6 rom=3.62 firmware=\"8.08.204 (d0d5)\" %s\n"
    "port wwn=21:00:f4:e9:d4:58:dd:b6 state=online\n";

std::string adapter(const std::string& name, const std::string& serial,
                    const std::string& extra = "") {
  char line[1024];
  std::snprintf(line, sizeof line, kAdapter, name.c_str(), serial.c_str(), extra.c_str());
  return line;
}

class Loader : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(librarytable, 0, sizeof(librarytable));
    std::memset(adaptertable, 0, sizeof(adaptertable));
    number_of_total_adapters = 0;
    kivhba::forgetLoggedRefusals();
    logStart_ = root->read("/log/kiv.log").size();
  }
  static std::string dir() { return root->dir(); }
  // A copy of the stand-in named `base` with its fixture.
  static std::string vendor(const std::string& base, const std::string& fixture) {
    kivtest::writeHbaapiFixture(dir(), fixture, base);
    kivtest::clearHbaapiCalls(dir(), base);
    return kivtest::installHbaapiCopy(dir(), base);
  }
  // Occurrences in what this test logged.
  size_t logCount(const std::string& needle) const {
    const std::string log = root->read("/log/kiv.log").substr(logStart_);
    size_t n = 0;
    for (size_t pos = log.find(needle); pos != std::string::npos; pos = log.find(needle, pos + 1)) ++n;
    return n;
  }

  size_t logStart_ = 0;
};

TEST_F(Loader, IndexesStatusesAndTheAdapterTable) {
  const std::string a = vendor("libvendora", "library\n" + adapter("a-0", "SA0"));
  // Owned as a library may be, but no shared object: it cannot be opened.
  const std::string broken = dir() + "/opt/hbaapi/lib/libbroken.so";
  kivtest::writeFile(broken, "not an ELF file\n", 0755);
  const std::string c = vendor("libvendorc", "library\n" + adapter("c-0", "SC0", "handle=0x12345") +
                                                 adapter("c-1", "SC1", "handle=0x12346"));
  kivtest::writeHbaConf(dir(), "# three vendors\nva\t" + a + "\nvb\t" + broken + "\nvc " + c + "\n");

  ASSERT_EQ(HBA_LoadLibrary(), HBA_STATUS_OK);
  EXPECT_EQ(librarytable[0].status, KIV_HBA_LIBRARY_LOADED);
  EXPECT_STREQ(librarytable[0].name, "va");
  EXPECT_STREQ(librarytable[0].path, a.c_str());
  EXPECT_NE(librarytable[0].handle, nullptr);
  EXPECT_EQ(librarytable[1].status, KIV_HBA_LIBRARY_NOT_ACCEPTED);
  EXPECT_EQ(librarytable[1].handle, nullptr);
  EXPECT_STREQ(librarytable[1].path, broken.c_str());
  EXPECT_EQ(librarytable[2].status, KIV_HBA_LIBRARY_LOADED);
  EXPECT_EQ(librarytable[3].status, KIV_HBA_LIBRARY_NOT_ACCEPTED);

  ASSERT_EQ(HBA_GetNumberOfAdapters(), 3u);
  EXPECT_EQ(number_of_total_adapters, 3);
  EXPECT_STREQ(adaptertable[0].name, "a-0");
  EXPECT_EQ(adaptertable[0].libraryIndex, 0u);
  EXPECT_STREQ(adaptertable[2].name, "c-1");
  EXPECT_EQ(adaptertable[1].libraryIndex, 2u);
  EXPECT_EQ(adaptertable[2].libraryIndex, 2u);

  char name[256];
  std::memset(name, 'k', sizeof name);
  EXPECT_EQ(HBA_GetAdapterName(3, name), HBA_STATUS_ERROR_ILLEGAL_INDEX);
  EXPECT_EQ(name[0], 'k') << "the buffer is left untouched";
  ASSERT_EQ(HBA_GetAdapterName(2, name), HBA_STATUS_OK);
  EXPECT_STREQ(name, "c-1");

  // The handle carries the library index and the vendor handle's low 16 bits; the vendor gets its
  // whole handle back.
  const HBA_HANDLE handle = HBA_OpenAdapter(name);
  EXPECT_EQ(handle, 0x2345u + 1u + (2u << 16));
  HBA_UINT32 index = 99, vendorHandle = 0;
  EXPECT_EQ(HBA_CheckLibrary(handle, &index, &vendorHandle), HBA_STATUS_OK);
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(vendorHandle, 0x12346u);
  HBA_ADAPTERATTRIBUTES attributes;
  std::memset(&attributes, 0, sizeof attributes);
  ASSERT_EQ(HBA_GetAdapterAttributes(handle, &attributes), HBA_STATUS_OK);
  EXPECT_STREQ(attributes.SerialNumber, "SC1");
  EXPECT_EQ(attributes.NumberOfPorts, 1u);
  HBA_PORTATTRIBUTES port;
  ASSERT_EQ(HBA_GetAdapterPortAttributes(handle, 0, &port), HBA_STATUS_OK);
  EXPECT_EQ(port.PortState, static_cast<HBA_UINT32>(HBA_PORTSTATE_ONLINE));
  EXPECT_EQ(HBA_GetAdapterPortAttributes(handle, 1, &port), HBA_STATUS_ERROR_ILLEGAL_INDEX);
  HBA_CloseAdapter(handle);
  EXPECT_EQ(kivtest::hbaapiCalls(dir(), "libvendorc", "GetAdapterAttributes handle=74566 -> 0").size(), 1u);
  EXPECT_EQ(kivtest::hbaapiCalls(dir(), "libvendorc", "CloseAdapter handle=74566 open=0").size(), 1u);

  // Unknown names open nothing.
  char unknown[] = "c-2";
  EXPECT_EQ(HBA_OpenAdapter(unknown), 0u);

  // A second load: the same statuses, and each accepted library's own load runs again.
  ASSERT_EQ(HBA_LoadLibrary(), HBA_STATUS_OK);
  EXPECT_EQ(librarytable[0].status, KIV_HBA_LIBRARY_LOADED);
  EXPECT_EQ(librarytable[1].status, KIV_HBA_LIBRARY_NOT_ACCEPTED);
  EXPECT_EQ(librarytable[2].status, KIV_HBA_LIBRARY_LOADED);
  EXPECT_EQ(librarytable[2].vendorhandle, 0u);
  EXPECT_EQ(kivtest::hbaapiCalls(dir(), "libvendora", "LoadLibrary -> 0").size(), 2u);
  EXPECT_EQ(kivtest::hbaapiCalls(dir(), "libvendora", "RegisterLibrary -> 0").size(), 2u);

  // Library path and version.
  char path[256];
  HBA_UINT32 vh = 7;
  EXPECT_EQ(HBA_GetLibraryPath(1, path, &vh), librarytable[2].handle);
  EXPECT_STREQ(path, c.c_str());
  EXPECT_EQ(HBA_GetLibraryPath(3, path, &vh), nullptr);
  EXPECT_EQ(HBA_GetVersion(), 1u);
}

TEST_F(Loader, LibrariesThatRejectTheLoad) {
  struct Row {
    const char* base;
    std::string library;  // the fixture's library line
    HBA_UINT32 status;
    bool open;
  };
  const std::vector<Row> rows = {
      {"libversion0", "library version=0", KIV_HBA_LIBRARY_REJECTED, false},
      {"libloadfails", "library load=1", KIV_HBA_LIBRARY_REJECTED, false},
      {"libregfails", "library register=7", KIV_HBA_LIBRARY_REJECTED, false},
      // Without a version entry point the library is never accepted.
      {"libnoversion", "library no-entry=GetVersion", KIV_HBA_LIBRARY_NOT_ACCEPTED, true},
      {"libnoload", "library no-entry=LoadLibrary", KIV_HBA_LIBRARY_NOT_ACCEPTED, true},
      {"libfine", "library", KIV_HBA_LIBRARY_LOADED, true},
  };
  std::string conf;
  for (const Row& row : rows)
    conf += std::string(row.base) + "\t" + vendor(row.base, row.library + "\n" + adapter("x", "S")) + "\n";
  // A shared object without HBA_RegisterLibrary.
  const std::string other = dir() + "/opt/hbaapi/lib/libother.so";
  kivtest::writeFile(other, kivtest::readFile(kivtest::libPath("libportkit.so")), 0755);
  conf += "other\t" + other + "\n";
  kivtest::writeHbaConf(dir(), conf);

  ASSERT_EQ(HBA_LoadLibrary(), HBA_STATUS_OK);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].base);
    EXPECT_EQ(librarytable[i].status, rows[i].status);
    EXPECT_EQ(librarytable[i].handle != nullptr, rows[i].open);
  }
  EXPECT_EQ(librarytable[rows.size()].status, KIV_HBA_LIBRARY_NOT_ACCEPTED);
  EXPECT_EQ(librarytable[rows.size()].handle, nullptr);
  // A rejected library keeps no entry point.
  EXPECT_EQ(librarytable[0].functionTable.GetAdapterAttributesHandler, nullptr);
  // Only the accepted library's adapter counts.
  EXPECT_EQ(HBA_GetNumberOfAdapters(), 1u);
  EXPECT_EQ(adaptertable[0].libraryIndex, 5u);

  // Free: the vendor's FreeLibrary result, then nothing is loaded.
  kivtest::writeHbaapiFixture(dir(), "library free=5\n", "libfine");
  EXPECT_EQ(HBA_FreeLibrary(), 5u);
  EXPECT_EQ(librarytable[5].status, KIV_HBA_LIBRARY_REJECTED);
  EXPECT_EQ(librarytable[5].handle, nullptr);
  EXPECT_EQ(HBA_FreeLibrary(), 0u);
}

TEST_F(Loader, HandlesAndMissingEntryPoints) {
  const std::string open0 = vendor("libnoopen", "library no-entry=OpenAdapter\n" + adapter("n-0", "N0"));
  const std::string attrs = vendor("libnoattrs", "library no-entry=GetAdapterAttributes\n" +
                                                     adapter("m-0", "M0") +
                                                     adapter("m-1", "M1", "open=fail"));
  kivtest::writeHbaConf(dir(), "a\t" + open0 + "\nb\t" + attrs + "\n");
  ASSERT_EQ(HBA_LoadLibrary(), HBA_STATUS_OK);
  ASSERT_EQ(HBA_GetNumberOfAdapters(), 3u);

  char n0[] = "n-0", m0[] = "m-0", m1[] = "m-1";
  EXPECT_EQ(HBA_OpenAdapter(n0), 0u) << "the library cannot open adapters";
  // A vendor open that fails is no handle, also for a library other than 0.
  EXPECT_EQ(HBA_OpenAdapter(m1), 0u);
  const HBA_HANDLE handle = HBA_OpenAdapter(m0);
  EXPECT_EQ(handle, 1u | (1u << 16));
  // A missing entry point answers 0 and leaves the record as it was.
  HBA_ADAPTERATTRIBUTES attributes;
  std::memset(&attributes, 0x5a, sizeof attributes);
  EXPECT_EQ(HBA_GetAdapterAttributes(handle, &attributes), HBA_STATUS_OK);
  EXPECT_EQ(static_cast<unsigned char>(attributes.SerialNumber[0]), 0x5au);
  EXPECT_EQ(HBA_SendCTPassThru(handle, nullptr, 0, nullptr, 0), HBA_STATUS_OK);
  EXPECT_EQ(HBA_CloseAdapter(handle), HBA_STATUS_OK);

  // Routing by the upper 16 bits.
  struct Row {
    HBA_HANDLE handle;
    HBA_STATUS status;
    HBA_UINT32 index;
  };
  librarytable[31].status = KIV_HBA_LIBRARY_LOADED;
  librarytable[31].vendorhandle = 0x77;
  librarytable[30].status = KIV_HBA_LIBRARY_REJECTED;
  const Row rows[] = {
      {31u << 16, HBA_STATUS_OK, 31},
      {(31u << 16) | 0xffff, HBA_STATUS_OK, 31},
      {32u << 16, HBA_STATUS_ERROR_INVALID_HANDLE, 32},
      {0xffffffffu, HBA_STATUS_ERROR_INVALID_HANDLE, 0xffff},
      {30u << 16, HBA_STATUS_ERROR, 30},
      {5u << 16, HBA_STATUS_ERROR, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.handle);
    HBA_UINT32 index = 0, vendorHandle = 0;
    EXPECT_EQ(HBA_CheckLibrary(row.handle, &index, &vendorHandle), row.status);
    EXPECT_EQ(index, row.index);
    if (row.status == HBA_STATUS_OK) {
      EXPECT_EQ(vendorHandle, 0x77u);
    }
    // The adapter functions pass the check's status on.
    HBA_PORTATTRIBUTES port;
    EXPECT_EQ(HBA_GetAdapterPortAttributes(row.handle, 0, &port), row.status);
  }
}

TEST_F(Loader, TablesAreBounded) {
  std::string fixture = "library\n";
  for (int i = 0; i < 70; ++i) fixture += adapter("big-" + std::to_string(i), "B");
  // A name that fills the standard's 256 characters without a NUL.
  const std::string longName(300, 'L');
  fixture += adapter(longName, "LONG");
  const std::string big = vendor("libbig", fixture);
  const std::string small = vendor("libsmall", "library\n" + adapter(longName, "LONG"));
  std::string conf;
  for (int i = 0; i < 34; ++i) conf += "v" + std::to_string(i) + "\t" + (i == 0 ? small : big) + "\n";
  kivtest::writeHbaConf(dir(), conf);

  for (int load = 0; load < 2; ++load) {
    ASSERT_EQ(HBA_LoadLibrary(), HBA_STATUS_OK);
    EXPECT_EQ(HBA_GetNumberOfAdapters(), static_cast<HBA_UINT32>(KIV_HBA_MAX_ADAPTERS));
  }
  EXPECT_EQ(number_of_total_adapters, KIV_HBA_MAX_ADAPTERS);
  for (int i = 0; i < KIV_HBA_MAX_LIBRARIES; ++i) EXPECT_EQ(librarytable[i].status, 1u) << i;
  EXPECT_EQ(logCount("hba.conf lists more than 32 libraries; 2 of them are not loaded."), 1u);
  EXPECT_EQ(logCount("The HBA libraries report more than 64 adapters; the rest are not listed."), 1u);

  // The cut name is NUL-terminated at 255 characters and still opens its adapter.
  EXPECT_EQ(std::strlen(adaptertable[0].name), 255u);
  char name[256];
  ASSERT_EQ(HBA_GetAdapterName(0, name), HBA_STATUS_OK);
  EXPECT_EQ(std::string(name), longName.substr(0, 255));
  const HBA_HANDLE handle = HBA_OpenAdapter(name);
  ASSERT_NE(handle, 0u);
  HBA_ADAPTERATTRIBUTES attributes;
  ASSERT_EQ(HBA_GetAdapterAttributes(handle, &attributes), HBA_STATUS_OK);
  EXPECT_STREQ(attributes.SerialNumber, "LONG");
  HBA_CloseAdapter(handle);
}

TEST_F(Loader, FilesThatMayNotBeLoadedAreRefusedAndSaidOnce) {
  const std::string good = vendor("libgood", "library\n" + adapter("g-0", "G0"));
  struct Row {
    const char* what;
    std::string path;
    const char* reason;
  };
  std::vector<Row> rows;
  auto copy = [&](const std::string& base, mode_t mode) {
    const std::string path = vendor(base, "library\n" + adapter(base + "-0", "X"));
    ::chmod(path.c_str(), mode);
    return path;
  };
  rows.push_back({"group-writable", copy("libgroupw", 0775), "writable by group or others"});
  rows.push_back({"other-writable", copy("libotherw", 0757), "writable by group or others"});
  if (geteuid() == 0) {
    const std::string path = copy("libnobody", 0755);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    rows.push_back({"owned by another user", path, "owned by user 65534"});
  }
  rows.push_back({"a directory", dir() + "/opt/hbaapi", "not a regular file"});
  rows.push_back({"missing", dir() + "/opt/hbaapi/lib/absent.so",
                  "cannot be examined: No such file or directory"});
  rows.push_back({"relative", "lib/librelative.so", "not an absolute path"});
  rows.push_back({"outside the alphabet", dir() + "/opt/hbaapi/lib/lib+x.so",
                  "a character outside the path alphabet"});
  // A link to a library that may be loaded is judged by what it names.
  const std::string link = dir() + "/opt/hbaapi/lib/liblink.so";
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);

  std::string conf = "good\t" + good + "\n";
  for (const Row& row : rows) conf += "bad\t" + row.path + "\n";
  conf += "link\t" + link + "\n";
  kivtest::writeHbaConf(dir(), conf);

  // An accepted library that becomes unsafe is dropped at the next load.
  librarytable[1].status = KIV_HBA_LIBRARY_LOADED;
  for (int load = 0; load < 3; ++load) {
    SCOPED_TRACE(load);
    ASSERT_EQ(HBA_LoadLibrary(), HBA_STATUS_OK);
    EXPECT_EQ(librarytable[0].status, KIV_HBA_LIBRARY_LOADED);
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(rows[i].what);
      EXPECT_EQ(librarytable[i + 1].status, KIV_HBA_LIBRARY_REJECTED);
      EXPECT_EQ(librarytable[i + 1].handle, nullptr);
    }
    EXPECT_EQ(librarytable[rows.size() + 1].status, KIV_HBA_LIBRARY_LOADED) << "the link";
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(logCount("Not loading HBA library \"" + row.path + "\": " + row.reason), 1u)
        << root->read("/log/kiv.log");
    // Nothing of a refused copy ran.
    const std::string base = row.path.substr(row.path.rfind('/') + 1);
    EXPECT_TRUE(kivtest::hbaapiCalls(dir(), base.substr(0, base.find(".so"))).empty());
  }
  EXPECT_EQ(logCount("Not loading HBA library"), rows.size());

  // Mended, it is loaded; broken again, it is said again.
  ::chmod(rows[0].path.c_str(), 0755);
  ASSERT_EQ(HBA_LoadLibrary(), HBA_STATUS_OK);
  EXPECT_EQ(librarytable[1].status, KIV_HBA_LIBRARY_LOADED);
  ::chmod(rows[0].path.c_str(), 0775);
  ASSERT_EQ(HBA_LoadLibrary(), HBA_STATUS_OK);
  EXPECT_EQ(librarytable[1].status, KIV_HBA_LIBRARY_REJECTED);
  EXPECT_EQ(logCount("Not loading HBA library \"" + rows[0].path + "\""), 2u);
}

TEST_F(Loader, TheLibraryListItself) {
  const std::string conf = dir() + "/opt/orxkiv/data/hba.conf";
  ::unlink(conf.c_str());
  EXPECT_EQ(HBA_LoadLibrary(), HBA_STATUS_ERROR) << "no list";

  const std::string good = vendor("liblisted", "library\n" + adapter("l-0", "L0"));
  kivtest::writeHbaConf(dir(), "listed\t" + good + "\n");
  ::chmod(conf.c_str(), 0664);
  for (int load = 0; load < 2; ++load) EXPECT_EQ(HBA_LoadLibrary(), HBA_STATUS_ERROR);
  EXPECT_EQ(librarytable[0].status, KIV_HBA_LIBRARY_NOT_ACCEPTED) << "the tables stay as they were";
  EXPECT_EQ(logCount("Not loading HBA library \"" + conf +
                     "\": the library list is writable by group or others"),
            1u);
  ::chmod(conf.c_str(), 0644);
  EXPECT_EQ(HBA_LoadLibrary(), HBA_STATUS_OK);
  EXPECT_EQ(librarytable[0].status, KIV_HBA_LIBRARY_LOADED);
}

// The stand-in's functions carry the standard's names, which libkiv exports too: had the dynamic
// linker bound the table the stand-in fills to libkiv's functions, the loader would call itself.
TEST_F(Loader, TheStandInKeepsItsOwnFunctions) {
  const std::string path = vendor("libown", "library\n" + adapter("o-0", "O0") + adapter("o-1", "O1"));
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  auto registerLibrary =
      reinterpret_cast<HBARegisterLibraryFunc>(::dlsym(handle, HBA_REGISTER_LIBRARY_SYMBOL));
  ASSERT_NE(registerLibrary, nullptr);
  for (const char* name : {"HBA_GetVersion", "HBA_LoadLibrary", "HBA_FreeLibrary",
                           "HBA_GetNumberOfAdapters", "HBA_GetAdapterName", "HBA_OpenAdapter",
                           "HBA_CloseAdapter", "HBA_GetAdapterAttributes",
                           "HBA_GetAdapterPortAttributes"})
    EXPECT_EQ(::dlsym(handle, name), nullptr) << name << " is exported";

  HBA_ENTRYPOINTS table;
  std::memset(&table, 0, sizeof table);
  ASSERT_EQ(registerLibrary(&table), HBA_STATUS_OK);
  EXPECT_NE(reinterpret_cast<void*>(table.GetVersionHandler), reinterpret_cast<void*>(&HBA_GetVersion));
  EXPECT_NE(reinterpret_cast<void*>(table.LoadLibraryHandler), reinterpret_cast<void*>(&HBA_LoadLibrary));
  EXPECT_NE(reinterpret_cast<void*>(table.GetNumberOfAdaptersHandler),
            reinterpret_cast<void*>(&HBA_GetNumberOfAdapters));
  EXPECT_NE(reinterpret_cast<void*>(table.GetAdapterNameHandler),
            reinterpret_cast<void*>(&HBA_GetAdapterName));
  EXPECT_NE(reinterpret_cast<void*>(table.OpenAdapterHandler), reinterpret_cast<void*>(&HBA_OpenAdapter));
  EXPECT_NE(reinterpret_cast<void*>(table.GetAdapterAttributesHandler),
            reinterpret_cast<void*>(&HBA_GetAdapterAttributes));
  // Each entry point is the stand-in's: it answers from the fixture and leaves libkiv's tables.
  number_of_total_adapters = -7;
  EXPECT_EQ(table.GetVersionHandler(), 1u);
  EXPECT_EQ(table.LoadLibraryHandler(), HBA_STATUS_OK);
  EXPECT_EQ(table.GetNumberOfAdaptersHandler(), 2u);
  char name[256] = {};
  EXPECT_EQ(table.GetAdapterNameHandler(1, name), HBA_STATUS_OK);
  EXPECT_STREQ(name, "o-1");
  const HBA_HANDLE vendorHandle = table.OpenAdapterHandler(name);
  EXPECT_EQ(vendorHandle, 2u);
  HBA_ADAPTERATTRIBUTES attributes;
  ASSERT_EQ(table.GetAdapterAttributesHandler(vendorHandle, &attributes), HBA_STATUS_OK);
  EXPECT_STREQ(attributes.SerialNumber, "O1");
  table.CloseAdapterHandler(vendorHandle);
  EXPECT_EQ(number_of_total_adapters, -7);
  ::dlclose(handle);

  // And through the loader, where both sets of names are in the process.
  kivtest::writeHbaConf(dir(), "own\t" + path + "\n");
  number_of_total_adapters = 0;
  ASSERT_EQ(HBA_LoadLibrary(), HBA_STATUS_OK);
  EXPECT_EQ(HBA_GetNumberOfAdapters(), 2u);
}

}  // namespace
