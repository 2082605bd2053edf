// The HBA API loader against copies of the vendor library stand-in (sim/hbaapi): library indexes and
// statuses, the adapter table, handle routing, missing entry points, failed opens, the table bounds,
// the pass-through of every adapter function's arguments, the checks of the files it loads and of
// their directories (also while a name is swapped), a shorter list, and the vendors' functions kept
// apart from libkiv's of the same names (the stand-in's two builds, and entry points that lead into
// libkiv).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "kivDl.h"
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
  // A copy of the stand-in (or of its build `source`) named `base` with its fixture.
  static std::string vendor(const std::string& base, const std::string& fixture,
                            const std::string& source = kivtest::hbaapiLibrary()) {
    kivtest::writeHbaapiFixture(dir(), fixture, base);
    kivtest::clearHbaapiCalls(dir(), base);
    return kivtest::installHbaapiCopy(dir(), base, source);
  }
  // A directory below the scratch root with exactly `mode`.
  static std::string directory(const std::string& relative, mode_t mode) {
    const std::string path = dir() + relative;
    kivtest::makeDirs(path);
    ::chmod(path.c_str(), mode);
    return path;
  }
  // A copy of the stand-in named `base`, with its fixture, in `directory`.
  static std::string vendorIn(const std::string& directory, const std::string& base) {
    const std::string path = directory + "/" + base + ".so";
    kivtest::writeFile(path, kivtest::readFile(vendor(base, "library\n")), 0755);
    return path;
  }
  void markLog() { logStart_ = root->read("/log/kiv.log").size(); }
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

// A library that was accepted may run code of its own: rejected later, it is not unmapped under
// that code, and listed again it is the same library, not a second copy.
TEST_F(Loader, AnAcceptedLibraryRejectedLaterStaysLoaded) {
  const std::string path = vendor("libflaky", "library\n" + adapter("f-0", "F0"));
  kivtest::writeHbaConf(dir(), "flaky\t" + path + "\n");
  ASSERT_EQ(HBA_LoadLibrary(), HBA_STATUS_OK);
  ASSERT_EQ(librarytable[0].status, KIV_HBA_LIBRARY_LOADED);
  void* const first = librarytable[0].handle;

  kivtest::writeHbaapiFixture(dir(), "library load=1\n", "libflaky");
  ASSERT_EQ(HBA_LoadLibrary(), HBA_STATUS_OK);
  EXPECT_EQ(librarytable[0].status, KIV_HBA_LIBRARY_REJECTED);
  EXPECT_EQ(librarytable[0].handle, nullptr);
  void* still = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  EXPECT_EQ(still, first) << "the library was unmapped";
  if (still != nullptr) ::dlclose(still);

  kivtest::writeHbaapiFixture(dir(), "library\n" + adapter("f-0", "F0"), "libflaky");
  ASSERT_EQ(HBA_LoadLibrary(), HBA_STATUS_OK);
  EXPECT_EQ(librarytable[0].status, KIV_HBA_LIBRARY_LOADED);
  EXPECT_EQ(librarytable[0].handle, first);
  EXPECT_EQ(HBA_GetNumberOfAdapters(), 1u);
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
    std::string reason;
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
  // Directories: one that anyone may write (no sticky bit) lets anyone swap the library.
  const std::string open = directory("/opt/open", 0777);
  rows.push_back({"in a directory others may write", vendorIn(open, "libopendir"),
                  ("in directory " + open + ", which is writable by group or others")});
  const std::string openAbove = directory("/opt/openabove", 0777);
  const std::string below = directory("/opt/openabove/lib", 0755);
  rows.push_back({"below a directory others may write", vendorIn(below, "libopenabove"),
                  ("in directory " + openAbove + ", which is writable by group or others")});
  const std::string linkToOpen = dir() + "/opt/hbaapi/lib/liblinkotherw.so";
  ASSERT_EQ(::symlink(rows[1].path.c_str(), linkToOpen.c_str()), 0);
  rows.push_back({"a link to a library others may write", linkToOpen, "writable by group or others"});
  const std::string sticky = directory("/opt/sticky", 01777);
  if (geteuid() == 0) {
    const std::string other = directory("/opt/nobodys", 0755);
    const std::string path = vendorIn(other, "libnobodysdir");
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
    rows.push_back({"in a directory of another user", path,
                    ("in directory " + other + ", owned by user 65534")});
    // In a sticky directory anyone may add a name; a link someone else put there is not followed.
    const std::string planted = sticky + "/libplanted.so";
    ASSERT_EQ(::symlink(good.c_str(), planted.c_str()), 0);
    ASSERT_EQ(::lchown(planted.c_str(), 65534, 65534), 0);
    rows.push_back({"a link another user put into a sticky directory", planted,
                    "a link owned by user 65534"});
  } else {
    std::cout << "[ SKIPPED ] the rows of another user's directory and link need root\n";
  }
  // Accepted: a link to a library that may be loaded is judged by what it names, and a sticky
  // directory (as /tmp is) keeps what its trusted owners put there.
  const std::string link = dir() + "/opt/hbaapi/lib/liblink.so";
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  const std::vector<std::string> fine = {link, vendorIn(sticky, "libinsticky")};

  std::string conf = "good\t" + good + "\n";
  for (const Row& row : rows) conf += "bad\t" + row.path + "\n";
  for (const std::string& path : fine) conf += "fine\t" + path + "\n";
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
    for (size_t i = 0; i < fine.size(); ++i)
      EXPECT_EQ(librarytable[rows.size() + 1 + i].status, KIV_HBA_LIBRARY_LOADED) << fine[i];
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
  // Its directory is judged too.
  const std::string data = dir() + "/opt/orxkiv/data";
  ::chmod(data.c_str(), 0777);
  for (int load = 0; load < 2; ++load) EXPECT_EQ(HBA_LoadLibrary(), HBA_STATUS_ERROR);
  EXPECT_EQ(librarytable[0].status, KIV_HBA_LIBRARY_NOT_ACCEPTED);
  EXPECT_EQ(logCount("Not loading HBA library \"" + conf + "\": the library list is in directory " +
                     data + ", which is writable by group or others"),
            1u);
  ::chmod(data.c_str(), 0755);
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

TEST_F(Loader, AShorterListClosesAndForgetsTheLibrariesPastItsEnd) {
  const std::string keep = vendor("libkeep", "library\n" + adapter("k-0", "K0"));
  const std::string gone1 = vendor("libgone1", "library\n" + adapter("g1-0", "G10") + adapter("g1-1", "G11"));
  const std::string gone2 = vendor("libgone2", "library\n" + adapter("g2-0", "G20"));
  kivtest::writeHbaConf(dir(), "keep\t" + keep + "\ngone1\t" + gone1 + "\ngone2\t" + gone2 + "\n");
  ASSERT_EQ(HBA_LoadLibrary(), HBA_STATUS_OK);
  ASSERT_EQ(HBA_GetNumberOfAdapters(), 4u);
  ASSERT_EQ(librarytable[2].status, KIV_HBA_LIBRARY_LOADED);

  kivtest::writeHbaConf(dir(), "keep\t" + keep + "\n");
  ASSERT_EQ(HBA_LoadLibrary(), HBA_STATUS_OK);
  EXPECT_EQ(librarytable[0].status, KIV_HBA_LIBRARY_LOADED);
  for (size_t index : {1u, 2u}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(librarytable[index].status, KIV_HBA_LIBRARY_NOT_ACCEPTED);
    EXPECT_EQ(librarytable[index].handle, nullptr);
    EXPECT_STREQ(librarytable[index].name, "");
    EXPECT_STREQ(librarytable[index].path, "");
    EXPECT_EQ(librarytable[index].functionTable.OpenAdapterHandler, nullptr);
  }
  // Its adapters are no longer listed, even before the next count.
  EXPECT_EQ(number_of_total_adapters, 1);
  EXPECT_STREQ(adaptertable[0].name, "k-0");
  char name[] = "g1-1";
  EXPECT_EQ(HBA_OpenAdapter(name), 0u);
  EXPECT_EQ(HBA_GetNumberOfAdapters(), 1u);
  // Each forgotten library was freed by its vendor and closed by the loader; the kept one was not.
  EXPECT_EQ(kivtest::hbaapiCalls(dir(), "libgone1", "FreeLibrary").size(), 1u);
  EXPECT_EQ(kivtest::hbaapiCalls(dir(), "libgone2", "FreeLibrary").size(), 1u);
  EXPECT_TRUE(kivtest::hbaapiCalls(dir(), "libkeep", "FreeLibrary").empty());
  for (const std::string& path : {gone1, gone2}) {
    void* still = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    EXPECT_EQ(still, nullptr) << path << " is still loaded";
    if (still != nullptr) ::dlclose(still);
  }
}

// Each adapter function besides those the Fibre Channel manager calls, with values that tell every
// argument apart: the vendor gets them as given, with its own handle in place of the adapter
// handle, and its status comes back.
TEST_F(Loader, EveryAdapterFunctionHandsTheVendorItsArguments) {
  vendor("libpass", "library pass-status=2\n" + adapter("t-0", "T0", "handle=0x54321"));
  kivtest::writeHbaConf(dir(), "pass\t" + dir() + "/opt/hbaapi/lib/libpass.so\n");
  ASSERT_EQ(HBA_LoadLibrary(), HBA_STATUS_OK);
  ASSERT_EQ(HBA_GetNumberOfAdapters(), 1u);
  char name[] = "t-0";
  const HBA_HANDLE handle = HBA_OpenAdapter(name);
  ASSERT_EQ(handle, 0x4321u);
  const std::string vendorHandle = "handle=" + std::to_string(0x54321);

  const HBA_WWN wwn = {{0x21, 0x00, 0x00, 0x24, 0xff, 0x7e, 0x3a, 0x10}};
  const std::string wwnText = "wwn=21:00:00:24:ff:7e:3a:10";
  const HBA_UINT64 lun = 0x0001000200030004ull;
  auto at = [](uintptr_t value) { return reinterpret_cast<void*>(value); };
  auto text = [](const void* pointer) {
    char out[32];
    std::snprintf(out, sizeof out, "%p", pointer);
    return std::string(out);
  };
  struct Row {
    const char* function;
    std::function<HBA_STATUS()> call;
    std::string received;
    HBA_STATUS status;  // what the loader answers: the vendor's, or OK where the standard has none
  };
  const std::vector<Row> rows = {
      {"GetPortStatistics",
       [&] { return HBA_GetPortStatistics(handle, 3, static_cast<HBA_PORTSTATISTICS*>(at(0x1010))); },
       "GetPortStatistics " + vendorHandle + " port=3 statistics=" + text(at(0x1010)), 2},
      {"GetDiscoveredPortAttributes",
       [&] {
         return HBA_GetDiscoveredPortAttributes(handle, 5, 9, static_cast<HBA_PORTATTRIBUTES*>(at(0x1020)));
       },
       "GetDiscoveredPortAttributes " + vendorHandle + " port=5 discovered=9 attributes=" +
           text(at(0x1020)),
       2},
      {"GetPortAttributesByWWN",
       [&] { return HBA_GetPortAttributesByWWN(handle, wwn, static_cast<HBA_PORTATTRIBUTES*>(at(0x1030))); },
       "GetPortAttributesByWWN " + vendorHandle + " " + wwnText + " attributes=" + text(at(0x1030)), 2},
      {"SendCTPassThru", [&] { return HBA_SendCTPassThru(handle, at(0x1040), 0x31, at(0x1050), 0x32); },
       "SendCTPassThru " + vendorHandle + " request=" + text(at(0x1040)) + " request-size=49 response=" +
           text(at(0x1050)) + " response-size=50",
       2},
      {"RefreshInformation", [&] { return HBA_RefreshInformation(handle); },
       "RefreshInformation " + vendorHandle, HBA_STATUS_OK},
      {"ResetStatistics", [&] { return HBA_ResetStatistics(handle, 6); },
       "ResetStatistics " + vendorHandle + " port=6", HBA_STATUS_OK},
      {"GetFcpTargetMapping",
       [&] { return HBA_GetFcpTargetMapping(handle, static_cast<HBA_FCPTARGETMAPPING*>(at(0x1060))); },
       "GetFcpTargetMapping " + vendorHandle + " mapping=" + text(at(0x1060)), 2},
      {"GetFcpPersistentBinding",
       [&] { return HBA_GetFcpPersistentBinding(handle, static_cast<HBA_FCPBINDING*>(at(0x1070))); },
       "GetFcpPersistentBinding " + vendorHandle + " binding=" + text(at(0x1070)), 2},
      {"GetEventBuffer",
       [&] {
         return HBA_GetEventBuffer(handle, static_cast<HBA_EVENTINFO*>(at(0x1080)),
                                   static_cast<HBA_UINT32*>(at(0x1090)));
       },
       "GetEventBuffer " + vendorHandle + " events=" + text(at(0x1080)) + " count=" + text(at(0x1090)), 2},
      {"SetRNIDMgmtInfo", [&] { return HBA_SetRNIDMgmtInfo(handle, static_cast<HBA_MGMTINFO*>(at(0x10a0))); },
       "SetRNIDMgmtInfo " + vendorHandle + " info=" + text(at(0x10a0)), 2},
      {"GetRNIDMgmtInfo", [&] { return HBA_GetRNIDMgmtInfo(handle, static_cast<HBA_MGMTINFO*>(at(0x10b0))); },
       "GetRNIDMgmtInfo " + vendorHandle + " info=" + text(at(0x10b0)), 2},
      {"SendRNID",
       [&] { return HBA_SendRNID(handle, wwn, 7, at(0x10c0), static_cast<HBA_UINT32*>(at(0x10d0))); },
       "SendRNID " + vendorHandle + " " + wwnText + " wwn-type=7 response=" + text(at(0x10c0)) +
           " response-size=" + text(at(0x10d0)),
       2},
      {"SendScsiInquiry",
       [&] { return HBA_SendScsiInquiry(handle, wwn, lun, 1, 0x83, at(0x10e0), 0x60, at(0x10f0), 0x12); },
       "SendScsiInquiry " + vendorHandle + " " + wwnText + " lun=0x1000200030004 evpd=1 page=131 response=" +
           text(at(0x10e0)) + " response-size=96 sense=" + text(at(0x10f0)) + " sense-size=18",
       2},
      {"SendReportLUNs", [&] { return HBA_SendReportLUNs(handle, wwn, at(0x1100), 0x200, at(0x1110), 0x20); },
       "SendReportLUNs " + vendorHandle + " " + wwnText + " response=" + text(at(0x1100)) +
           " response-size=512 sense=" + text(at(0x1110)) + " sense-size=32",
       2},
      {"SendReadCapacity",
       [&] { return HBA_SendReadCapacity(handle, wwn, lun, at(0x1120), 0x10, at(0x1130), 0x14); },
       "SendReadCapacity " + vendorHandle + " " + wwnText + " lun=0x1000200030004 response=" +
           text(at(0x1120)) + " response-size=16 sense=" + text(at(0x1130)) + " sense-size=20",
       2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.function);
    kivtest::clearHbaapiCalls(dir(), "libpass");
    EXPECT_EQ(row.call(), row.status);
    EXPECT_EQ(kivtest::hbaapiCalls(dir(), "libpass"), std::vector<std::string>{row.received + " -> 2"});
  }
  HBA_CloseAdapter(handle);
}

// The ordinary build of the stand-in exports its functions under the standard's names, as libkiv
// does, and fills its table through the dynamic linker. Loaded as any library, that table would
// hold libkiv's own functions, and the loader would call itself until the stack ran out.
TEST_F(Loader, AnOrdinaryLibraryRunsItsOwnFunctions) {
  const std::string path = vendor("libordinary", "library\n" + adapter("p-0", "P0") + adapter("p-1", "P1"),
                                  kivtest::hbaapiOrdinaryLibrary());
  kivtest::writeHbaConf(dir(), "ordinary\t" + path + "\n");
  // In a child first: the old fault ends the process.
  const kivtest::RunResult child = kivtest::runInChild([] {
    return HBA_LoadLibrary() == HBA_STATUS_OK ? static_cast<int>(HBA_GetNumberOfAdapters()) : 99;
  });
  markLog();
  if (!kivDl::kDeepBind) {
    // A sanitizer runtime refuses deep binding: the entry points lead into libkiv and are refused.
    std::cout << "[ NOTE ] sanitizer build without deep binding: the ordinary library is refused\n";
    ASSERT_EQ(child.status, 0) << child.output;
    ASSERT_EQ(HBA_LoadLibrary(), HBA_STATUS_OK);
    EXPECT_EQ(librarytable[0].status, KIV_HBA_LIBRARY_NOT_ACCEPTED);
    EXPECT_EQ(librarytable[0].functionTable.LoadLibraryHandler, nullptr);
    EXPECT_EQ(HBA_GetNumberOfAdapters(), 0u);
    EXPECT_EQ(logCount("Not using entry point HBA_LoadLibrary of library \"" + path + "\": it leads into "), 1u);
    return;
  }
  ASSERT_EQ(child.status, 2) << "128 + 11 is the loader calling itself until the stack ran out\n"
                             << child.output;

  ASSERT_EQ(HBA_LoadLibrary(), HBA_STATUS_OK);
  ASSERT_EQ(librarytable[0].status, KIV_HBA_LIBRARY_LOADED);
  ASSERT_EQ(HBA_GetNumberOfAdapters(), 2u);
  // Every entry point of the table lies in the vendor's library, none in libkiv.
  Dl_info vendorObject, libkiv;
  ASSERT_NE(::dladdr(::dlsym(librarytable[0].handle, HBA_REGISTER_LIBRARY_SYMBOL), &vendorObject), 0);
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&HBA_LoadLibrary), &libkiv), 0);
  ASSERT_NE(vendorObject.dli_fbase, libkiv.dli_fbase);
  void* slots[sizeof(HBA_ENTRYPOINTS) / sizeof(void*)];
  std::memcpy(slots, &librarytable[0].functionTable, sizeof slots);
  for (size_t i = 0; i < sizeof slots / sizeof slots[0]; ++i) {
    SCOPED_TRACE(i);
    Dl_info object;
    ASSERT_NE(slots[i], nullptr);
    ASSERT_NE(::dladdr(slots[i], &object), 0);
    EXPECT_EQ(object.dli_fbase, vendorObject.dli_fbase) << object.dli_fname;
  }
  // And the vendor answers through the loader.
  char name[] = "p-1";
  const HBA_HANDLE handle = HBA_OpenAdapter(name);
  ASSERT_NE(handle, 0u);
  HBA_ADAPTERATTRIBUTES attributes;
  ASSERT_EQ(HBA_GetAdapterAttributes(handle, &attributes), HBA_STATUS_OK);
  EXPECT_STREQ(attributes.SerialNumber, "P1");
  HBA_CloseAdapter(handle);
  EXPECT_EQ(logCount("Not using entry point"), 0u);
}

// A vendor whose table hands over libkiv's own functions (as a library bound to libkiv's names
// does): those entry points count as absent, and the refusal is said once while it stands.
TEST_F(Loader, EntryPointsThatLeadIntoLibkivAreNotUsed) {
  const std::string path = vendor(
      "liblender", "library loader-entry=LoadLibrary,GetAdapterAttributes\n" + adapter("l-0", "L0"));
  kivtest::writeHbaConf(dir(), "lender\t" + path + "\n");
  const kivtest::RunResult child = kivtest::runInChild([] {
    for (int load = 0; load < 2; ++load)
      if (HBA_LoadLibrary() != HBA_STATUS_OK) return 99;
    return static_cast<int>(librarytable[0].status);
  });
  ASSERT_EQ(child.status, 0) << "128 + 11 is the loader calling itself until the stack ran out\n"
                             << child.output;
  markLog();
  for (int load = 0; load < 3; ++load) ASSERT_EQ(HBA_LoadLibrary(), HBA_STATUS_OK);
  const HBA_ENTRYPOINTS& table = librarytable[0].functionTable;
  EXPECT_EQ(table.LoadLibraryHandler, nullptr);
  EXPECT_EQ(table.GetAdapterAttributesHandler, nullptr);
  EXPECT_NE(table.GetVersionHandler, nullptr);
  EXPECT_NE(table.OpenAdapterHandler, nullptr);
  // Without its own load the library is not accepted, as one without that entry point.
  EXPECT_EQ(librarytable[0].status, KIV_HBA_LIBRARY_NOT_ACCEPTED);
  EXPECT_TRUE(kivtest::hbaapiCalls(dir(), "liblender", "LoadLibrary").empty());
  const std::string said = "Not using entry point %s of library \"" + path + "\": it leads into ";
  auto lines = [&](const char* entry) {
    std::string needle = said;
    needle.replace(needle.find("%s"), 2, entry);
    return logCount(needle);
  };
  EXPECT_EQ(lines("HBA_LoadLibrary"), 1u);
  EXPECT_EQ(lines("HBA_GetAdapterAttributes"), 1u);
  EXPECT_EQ(logCount("Not using entry point"), 2u);

  // Mended, the library is accepted; lending libkiv's function again is said again.
  kivtest::writeHbaapiFixture(dir(), "library\n" + adapter("l-0", "L0"), "liblender");
  ASSERT_EQ(HBA_LoadLibrary(), HBA_STATUS_OK);
  EXPECT_EQ(librarytable[0].status, KIV_HBA_LIBRARY_LOADED);
  kivtest::writeHbaapiFixture(dir(), "library loader-entry=GetAdapterAttributes\n" + adapter("l-0", "L0"),
                              "liblender");
  ASSERT_EQ(HBA_LoadLibrary(), HBA_STATUS_OK);
  EXPECT_EQ(lines("HBA_GetAdapterAttributes"), 2u);
}

// The storage and physical-location libraries are bound by symbols looked up through their handle,
// which also finds what the libraries they depend on define: a symbol found in libkiv itself is
// refused as the entry points of a table are. libkiv loaded as a vendor library stands for one.
TEST_F(Loader, AVendorSymbolThatLeadsIntoLibkivIsRefused) {
  const std::string libkiv = kivtest::libPath("libkiv.so");
  for (int lookup = 0; lookup < 2; ++lookup) {
    kivDl library;
    ASSERT_TRUE(library.openVendor(libkiv, "LSI_INTERF")) << library.error();
    EXPECT_EQ(library.symbol("HBA_LoadLibrary"), nullptr);
    EXPECT_NE(library.error().find("leads into libkiv"), std::string::npos) << library.error();
  }
  EXPECT_EQ(logCount("LSI_INTERF: Not using entry point HBA_LoadLibrary of library \"" + libkiv +
                     "\": it leads into "),
            1u);
  kivDl libm;
  ASSERT_TRUE(libm.openVendor("libm.so.6", "LSI_INTERF")) << libm.error();
  EXPECT_NE(libm.symbol("cos"), nullptr) << libm.error();
}

// hba.conf names a file that is swapped all along between a library that may be loaded and a link
// to one that may not (others may write it): what is judged and what is loaded is one open file,
// so the other library never runs, however the swaps fall between the check and the load.
TEST_F(Loader, ANameSwappedDuringTheLoadsNeverRunsTheOtherLibrary) {
  const std::string good = vendor("librace", "library\n" + adapter("r-0", "R0"));
  const std::string race = directory("/opt/race", 0755);
  const std::string foreign = directory("/opt/foreign", 0755) + "/libforeign.so";
  kivtest::writeFile(foreign, kivtest::readFile(kivtest::libPath("hbaapi-foreign/libkivforeign.so")), 0666);
  ASSERT_EQ(::chmod(foreign.c_str(), 0666), 0);
  const std::string marker = dir() + "/foreign-ran";
  ::unlink(marker.c_str());
  auto exists = [](const std::string& path) { return ::access(path.c_str(), F_OK) == 0; };

  // Each round lists a name of its own, so no library is found loaded under it already.
  std::atomic<int> round{-1};
  std::atomic<bool> stop{false};
  std::thread racer([&] {
    const std::string swap = race + "/swap";
    for (unsigned swaps = 0; !stop.load(); ++swaps) {
      const int r = round.load();
      if (r < 0) {
        std::this_thread::yield();
        continue;
      }
      ::unlink(swap.c_str());
      const int made = swaps % 2 == 0 ? ::link(good.c_str(), swap.c_str())
                                      : ::symlink(foreign.c_str(), swap.c_str());
      if (made == 0) ::rename(swap.c_str(), (race + "/lib" + std::to_string(r) + ".so").c_str());
    }
  });
  int loaded = 0, refused = 0;
  for (int r = 0; r < 200 && !exists(marker); ++r) {
    kivtest::writeHbaConf(dir(), "race\t" + race + "/lib" + std::to_string(r) + ".so\n");
    round = r;
    EXPECT_EQ(HBA_LoadLibrary(), HBA_STATUS_OK);
    if (librarytable[0].status == KIV_HBA_LIBRARY_LOADED)
      ++loaded;
    else
      ++refused;
  }
  stop = true;
  racer.join();
  std::cout << "[ NOTE ] rounds loaded " << loaded << ", refused " << refused << "\n";
  EXPECT_FALSE(exists(marker)) << "the other library ran in the loader's process";
  EXPECT_GT(loaded, 0);
}

}  // namespace
