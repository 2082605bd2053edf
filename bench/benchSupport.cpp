/*
 * Builds device fixtures as text, lays out scratch directories and runs child processes for the
 * benchmarks. The storage fixture is returned as a string that the caller pads or writes itself,
 * while the network and Fibre Channel writers put their files straight under a root that must
 * already have its sim directories. No variables are shared between calls: what carries over sits
 * in the file system and in this process's environment, which spawned children inherit.
 * ensureLibraryPath belongs first in a program, since it may restart it and lose all earlier work.
 */
#include "benchSupport.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "kivStoreLibLayout.h"

namespace kivbench {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void writeFile(const std::string& path, const std::string& text) {
  // Failures go unreported: a missing directory is not created and simply leaves no file.
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

double ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& output) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // putenv keeps the pointer it is given instead of copying, so the child needs strings that last
  // until execv.
  std::vector<std::string> entries = env;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    // If the output file cannot be opened, the child still runs and writes to the parent's
    // streams.
    FILE* out = std::fopen(output.c_str(), "w");
    if (out != nullptr) {
      ::dup2(fileno(out), 1);
      ::dup2(fileno(out), 2);
    }
    for (auto& e : entries) ::putenv(const_cast<char*>(e.c_str()));
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  // This is -1 when fork failed; a failed exec shows up only later, as exit status 127.
  return pid;
}

int stopAndWait(pid_t pid, int signal, int seconds) {
  ::kill(pid, signal);
  // Twenty polls of 50 ms make one second, so 5 seconds means 100 polls.
  for (int i = 0; i < seconds * 20; ++i) {
    int st = 0;
    // A child ended by SIGTERM (15) gives 143. The pid must be an unreaped child of this process.
    if (::waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return 137;
}

void ensureLibraryPath(char** argv, const std::string& dir) {
  const char* current = std::getenv("LD_LIBRARY_PATH");
  // This test also ends the restart: the new image finds dir in the variable and returns here.
  if (current != nullptr && std::string(current).find(dir) != std::string::npos) return;
  // An empty old value adds no colon, because the loader reads an empty element as the current
  // directory.
  std::string value = dir + (current != nullptr && *current ? std::string(":") + current : "");
  setenv("LD_LIBRARY_PATH", value.c_str(), 1);
  execv("/proc/self/exe", argv);
  std::perror("execv");
  std::exit(1);
}

bool makeStoreLibRoot(char* rootTemplate, std::string& root) {
  // mkdtemp overwrites the trailing XXXXXX in place, so the caller must pass a writable array.
  if (mkdtemp(rootTemplate) == nullptr) return false;
  root = rootTemplate;
  setenv("KIV_ROOT", root.c_str(), 1);
  std::string mkdirs = "mkdir -p '" + root + "/opt/orxkiv/vital' '" + root + "/sim/storelib' '" +
                       root + "/log'";
  if (std::system(mkdirs.c_str()) != 0) return false;
  writeFile(root + "/opt/orxkiv/vital/kiv.conf",
            "{\"KIVLogLocation\": \"" + root + "/log/kiv.log\", \"DebugLogLocation\": \"" + root +
                "/log/kivdebug.log\", \"EnableDebugLog\": false, \"LoggingLevel\": \"error\"}\n");
  return true;
}

std::string storeLibFixture(int scale, const std::string& controllerFields, int firstSlot) {
  return "library record-calls=0\n" + storeLibControllers(8 * scale, controllerFields, firstSlot);
}

std::string storeLibControllers(int count, const std::string& controllerFields, int firstSlot) {
  std::string text;
  char line[512];
  for (int c = 0; c < count; ++c) {
    // The PCI bus counts up from 0x17, so controller 7 sits at 1e. Long controllerFields would cut
    // the line and its newline at 511 characters.
    std::snprintf(line, sizeof line,
                  "controller id=%d serial=SK%08d %ssubdevice=0x9361 firmware=4.680.00-8527 "
                  "pci=0000:%02x:00.0\n",
                  c, 4170000 + c, controllerFields.c_str(), 0x17 + c);
    text += line;
    for (int d = 0; d < 30; ++d) {
      std::snprintf(line, sizeof line,
                    "drive ctrl=%d id=%d slot=%d state=24 interface=2 blocks=2344225968 "
                    "block-size=512 vendor=SEAGATE product=ST1200MM0088 revision=N003 "
                    "serial=Z40%05dR%02d\n",
                    c, 8 + d, firstSlot + d, c, d);
      text += line;
    }
    for (int v = 0; v < 8; ++v) {
      // Volumes take consecutive triples of the drive ids 8 to 37: volume 0 has 8, 9, 10 and
      // volume 7 has 29, 30, 31. Drives 32 to 37 stay in no volume.
      int first = 8 + (v * 3) % 30;
      std::snprintf(line, sizeof line,
                    "volume ctrl=%d target=%d raid=5 span=1 state=3 blocks=7032676352 "
                    "durable=600605b00a1b2c3d%08x%08x members=%d,%d,%d\n",
                    c, v, c, v, first, first + 1, first + 2);
      text += line;
    }
  }
  return text;
}

std::string padded(std::string text, size_t size) {
  std::string comment = "# " + std::string(76, '-') + "\n";
  while (text.size() + comment.size() <= size) text += comment;
  return text;
}

void writeNicFixtures(const std::string& root, int ports) {
  std::string list =
      "Name      PCI Device    Driver   Admin Status  Link Status  Speed  Duplex  MAC Address        "
      " MTU  Description\n"
      "--------  ------------  -------  ------------  -----------  -----  ------  -----------------  "
      "----  ----------------------------------------------------------------\n";
  char line[256];
  for (int i = 0; i < ports; ++i) {
    // Two ports share a bus as functions 0 and 1: port 5 is 0000:32:00.1.
    std::snprintf(line, sizeof line,
                  "vmnic%-3d  0000:%02x:00.%d  bnxtnet  Up            Up           25000  Full    "
                  "b0:26:28:4e:%02x:%02x  9000  Broadcom BCM57414 NetXtreme-E 10Gb/25Gb RDMA "
                  "Ethernet Controller\n",
                  i, 0x30 + i / 2, i % 2, i / 256, i % 256);
    list += line;
    writeFile(root + "/sim/localcli/network_nic_get_vmnic" + std::to_string(i) + ".txt",
              "   Cable Type: DA\n   Driver Info:\n         Firmware Version: 223.0.161.0 /pkg "
              "223.1.96.0\n   Link Status: Up\n   Name: vmnic" + std::to_string(i) + "\n");
  }
  writeFile(root + "/sim/localcli/network_nic_list.txt", list);
}

void writeFcFixture(const std::string& root, int adapters) {
  std::string text = "library\n";
  char line[512];
  for (int i = 0; i < adapters; ++i) {
    std::snprintf(line, sizeof line,
                  "adapter name=qlogic-qle2692-%d manufacturer=\"QLogic Corporation\" "
                  "serial=RFD1834K4%04d model=QLE2692 description=\"QLE2692 Dual Port 16Gb FC to "
                  "PCIe Gen3 x8 Adapter\" node=20:00:f4:e9:d4:58:%02x:%02x hardware=BK3210407-43 "
                  "driver=4.1.22.0 rom=3.62 firmware=\"8.08.204 (d0d5)\" driver-name=qlnativefc\n",
                  i, i, i / 256, i % 256);
    text += line;
    for (int p = 0; p < 2; ++p) {
      // Port 1 of adapter 3 gets fcid 0x010700; the ids repeat from adapter 128 on, the WWNs do
      // not.
      std::snprintf(line, sizeof line,
                    "port wwn=21:%02x:f4:e9:d4:58:%02x:%02x state=online fcid=0x01%02x00 speed=16\n",
                    p, i / 256, i % 256, (2 * i + p) % 256);
      text += line;
    }
  }
  writeFile(root + "/sim/hbaapi/libkivhbaapi.txt", text);
}

BusyNs storeLibBusyNs() {
  // RTLD_NOLOAD finds only a library that is already loaded, so call this after the loading. The
  // handle is left open, which keeps the returned function valid.
  void* handle = dlopen(kivsl::kLibraryName, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  return reinterpret_cast<BusyNs>(dlsym(handle, "kivsim_storelib_busy_ns"));
}

}  // namespace kivbench
