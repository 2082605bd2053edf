// The daemon idle: kivExecutive on a scratch root with every stand-in laid out (sim/layout-root.sh,
// every manager enabled), against zvksim, on two servers in turn:
//   demo   the JQ server's two MegaRAID controllers behind the storage library stand-in, its two
//          Fibre Channel adapters behind the HBA API library stand-in and the four network ports of
//          the localcli fixtures (the demo's root);
//   large  the large server of inventory_document_bench: 8 MegaRAID controllers with 240 drives and
//          64 volumes, 8 dual-port Fibre Channel adapters and 16 network ports, the same stand-ins
//          given larger fixtures.
// After the first inventory push the daemon is left alone for a measuring period (default 60 s),
// then the CPU time it used in that period (its own, and that of the commands it ran and waited
// for) and its resident memory (peak over the whole run, and now) are printed.
//
//   build/bin/daemon_idle_bench [seconds [demo|large]]
//
// Goal: at or under 0.1% of one core, the commands included, and at or under 8 MiB resident, on
// either server.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "benchSupport.h"

namespace {

const std::string kSource = KIV_SOURCE_DIR;
const std::string kBinary = KIV_BINARY_DIR;

using kivbench::exists;
using kivbench::writeFile;
using kivbench::spawn;
using kivbench::stopAndWait;

struct Cpu {
  double own = 0;       // user + system seconds of the daemon
  double children = 0;  // of the commands it ran and waited for
};

Cpu cpuOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Cpu cpu;
  size_t close = text.rfind(')');
  if (close == std::string::npos) return cpu;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  std::string w;
  while (fields >> w) f.push_back(w);
  // Fields after the command name start at field 3 (state); utime is field 14.
  if (f.size() < 15) return cpu;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  cpu.own = (std::stod(f[11]) + std::stod(f[12])) / tick;
  cpu.children = (std::stod(f[13]) + std::stod(f[14])) / tick;
  return cpu;
}

long statusKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  return -1;
}

struct Server {
  const char* name;
  std::string devices;  // what it holds, for the report
  // Run after the layout: gives the stand-ins this server's devices.
  std::function<void(const std::string& root)> fill;
};

struct Figures {
  bool measured = false;
  double firstPush = 0;  // seconds from the start to the first document
  size_t firstDocument = 0;  // its bytes
  double elapsed = 0;
  Cpu cpu;
  long peakKiB = -1, nowKiB = -1, threads = -1;
  int status = -1;
};

Figures measure(const Server& server, long seconds) {
  Figures fig;
  char dirTemplate[] = "/tmp/kivbench.XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) return fig;
  const std::string root = dirTemplate;

  std::string layout = "/bin/bash " + kSource + "/sim/layout-root.sh --build " + kBinary +
                       " --record orderly --storelib " + kSource +
                       "/sim/fixtures/storelib/server.txt --hbaapi " + kSource +
                       "/sim/fixtures/hbaapi/server.txt " + root + " >/dev/null";
  if (std::system(layout.c_str()) != 0) {
    std::fprintf(stderr, "daemon_idle_bench: the layout failed\n");
    return fig;
  }
  if (server.fill) server.fill(root);
  std::vector<std::string> env;
  {
    std::ifstream in(root + "/kiv.env");
    std::string line;
    while (std::getline(in, line))
      if (line.find('=') != std::string::npos) env.push_back(line);
  }

  pid_t zvk = spawn({kBinary + "/bin/zvksim", "--device", root + "/dev/ipmi0", "--capture", root + "/zvk"},
                    {}, root + "/zvksim.out");
  for (int i = 0; i < 100 && !exists(root + "/dev/ipmi0"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pid_t daemon = spawn({kBinary + "/bin/kivExecutive"}, env, root + "/daemon.out");

  std::printf("%s server: kivExecutive %d on %s (%s); waiting for the first push\n", server.name, daemon,
              root.c_str(), server.devices.c_str());
  std::fflush(stdout);
  const std::string first = root + "/zvk/inventory-0001.json";
  const auto started = std::chrono::steady_clock::now();
  while (!exists(first)) {
    if (std::chrono::steady_clock::now() - started > std::chrono::seconds(90) || ::kill(daemon, 0) != 0) {
      std::fprintf(stderr, "daemon_idle_bench: no inventory push\n");
      stopAndWait(daemon, SIGKILL, 5);
      stopAndWait(zvk, SIGTERM, 5);
      return fig;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  const Cpu before = cpuOf(daemon);
  const auto t0 = std::chrono::steady_clock::now();
  fig.firstPush = std::chrono::duration<double>(t0 - started).count();
  {
    std::ifstream in(first, std::ios::binary | std::ios::ate);
    fig.firstDocument = in ? static_cast<size_t>(in.tellg()) : 0;
  }
  std::printf("first push (%zu bytes) after %.1f s; measuring %ld s idle\n", fig.firstDocument, fig.firstPush,
              seconds);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const Cpu after = cpuOf(daemon);
  fig.elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  fig.peakKiB = statusKiB(daemon, "VmHWM");
  fig.nowKiB = statusKiB(daemon, "VmRSS");
  fig.threads = statusKiB(daemon, "Threads");
  fig.cpu.own = after.own - before.own;
  fig.cpu.children = after.children - before.children;
  fig.measured = true;

  const double own = fig.cpu.own;
  const double children = fig.cpu.children;
  std::printf("idle for %.1f s:\n", fig.elapsed);
  std::printf("  CPU of kivExecutive      %.3f s  (%.3f%% of one core)\n", own, 100.0 * own / fig.elapsed);
  std::printf("  CPU of its commands      %.3f s  (%.3f%% of one core; localcli, esxtop and friends)\n",
              children, 100.0 * children / fig.elapsed);
  std::printf("  CPU together             %.3f s  (%.3f%% of one core; goal <= 0.1%%)\n", own + children,
              100.0 * (own + children) / fig.elapsed);
  std::printf("  resident memory          peak %.1f MiB, now %.1f MiB (goal <= 8 MiB)\n", fig.peakKiB / 1024.0,
              fig.nowKiB / 1024.0);
  std::printf("  threads                  %ld\n", fig.threads);

  fig.status = stopAndWait(daemon, SIGTERM, 30);
  stopAndWait(zvk, SIGTERM, 5);
  std::printf("kivExecutive stopped with status %d\n\n", fig.status);
  std::fflush(stdout);
  std::string clean = "rm -rf '" + root + "'";
  if (std::system(clean.c_str()) != 0) {
  }
  return fig;
}

// The large server in the stand-ins' fixtures, over the demo's layout.
void fillLargeServer(const std::string& root) {
  writeFile(root + "/sim/storelib/fixture.txt",
            kivbench::storeLibFixture(1, "vendor=0x1000 device=0x005d subvendor=0x1000 ", 0));
  kivbench::writeNicFixtures(root, kivbench::kLargeServerNicPorts);
  kivbench::writeFcFixture(root, kivbench::kLargeServerFcAdapters);
}

}  // namespace

int main(int argc, char** argv) {
  long seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 60;
  if (seconds < 1) seconds = 60;
  const Server servers[] = {
      {"demo", "2 storage controllers, 2 FC adapters, 4 NIC ports", nullptr},
      {"large",
       "8 storage controllers with 240 drives and 64 volumes, " +
           std::to_string(kivbench::kLargeServerFcAdapters) + " dual-port FC adapters, " +
           std::to_string(kivbench::kLargeServerNicPorts) + " NIC ports",
       fillLargeServer},
  };
  // A second argument measures that server alone.
  const std::string only = argc > 2 ? argv[2] : "";
  std::vector<const Server*> chosen;
  for (const Server& server : servers)
    if (only.empty() || only == server.name) chosen.push_back(&server);
  if (chosen.empty()) {
    std::fprintf(stderr, "daemon_idle_bench: no server named '%s' (demo, large)\n", only.c_str());
    return 2;
  }
  std::vector<Figures> figures;
  for (const Server* server : chosen) figures.push_back(measure(*server, seconds));

  std::printf("%-6s %12s %10s %10s %15s %13s %8s\n", "server", "first bytes", "CPU %", "peak MiB",
              "resident MiB", "threads", "status");
  bool ok = true;
  for (size_t i = 0; i < figures.size(); ++i) {
    const Figures& f = figures[i];
    if (!f.measured) {
      std::printf("%-6s %12s\n", chosen[i]->name, "no figures");
      ok = false;
      continue;
    }
    std::printf("%-6s %12zu %10.3f %10.1f %15.1f %13ld %8d\n", chosen[i]->name, f.firstDocument,
                100.0 * (f.cpu.own + f.cpu.children) / f.elapsed, f.peakKiB / 1024.0, f.nowKiB / 1024.0,
                f.threads, f.status);
    if (f.status != 0) ok = false;
  }
  std::printf("goal: CPU <= 0.1%% of one core and <= 8 MiB resident on either server\n");
  return ok ? 0 : 1;
}
