// The daemon idle: kivExecutive on a scratch root with every stand-in laid out (sim/layout-root.sh,
// every manager enabled): the JQ server's two MegaRAID controllers behind the storage library
// stand-in, its two Fibre Channel adapters behind the HBA API library stand-in (when this tree has
// that stand-in) and the four network ports of the localcli fixtures, against zvksim. After the
// first inventory push it is left alone for a measuring period (default 60 s), then the CPU time it
// used in that period (its own, and that of the commands it ran and waited for) and its resident
// memory (peak over the whole run, and now) are printed.
//
//   build/bin/daemon_idle_bench [seconds]
//
// Goal: at or under 0.1% of one core, the commands included, and at or under 8 MiB resident.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "benchSupport.h"

namespace {

const std::string kSource = KIV_SOURCE_DIR;
const std::string kBinary = KIV_BINARY_DIR;

using kivbench::exists;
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

}  // namespace

int main(int argc, char** argv) {
  long seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 60;
  if (seconds < 1) seconds = 60;
  char dirTemplate[] = "/tmp/kivbench.XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) return 1;
  const std::string root = dirTemplate;

  std::string layout = "/bin/bash " + kSource + "/sim/layout-root.sh --build " + kBinary +
                       " --record orderly --storelib " + kSource + "/sim/fixtures/storelib/server.txt";
  const std::string hbaFixture = kSource + "/sim/fixtures/hbaapi/server.txt";
  const bool withFc = exists(hbaFixture);
  if (withFc) layout += " --hbaapi " + hbaFixture;
  layout += " " + root + " >/dev/null";
  if (std::system(layout.c_str()) != 0) {
    std::fprintf(stderr, "daemon_idle_bench: the layout failed\n");
    return 1;
  }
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

  std::printf("daemon_idle_bench: kivExecutive %d on %s (2 storage controllers, %s, 4 NIC ports);"
              " waiting for the first push\n",
              daemon, root.c_str(), withFc ? "2 FC adapters" : "no FC stand-in in this tree");
  std::fflush(stdout);
  const auto started = std::chrono::steady_clock::now();
  while (!exists(root + "/zvk/inventory-0001.json")) {
    if (std::chrono::steady_clock::now() - started > std::chrono::seconds(90) || ::kill(daemon, 0) != 0) {
      std::fprintf(stderr, "daemon_idle_bench: no inventory push\n");
      stopAndWait(daemon, SIGKILL, 5);
      stopAndWait(zvk, SIGTERM, 5);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  const Cpu before = cpuOf(daemon);
  const auto t0 = std::chrono::steady_clock::now();
  std::printf("first push after %.1f s; measuring %ld s idle\n",
              std::chrono::duration<double>(t0 - started).count(), seconds);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const Cpu after = cpuOf(daemon);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long peak = statusKiB(daemon, "VmHWM");
  const long now = statusKiB(daemon, "VmRSS");
  const long threads = statusKiB(daemon, "Threads");

  const double own = after.own - before.own;
  const double children = after.children - before.children;
  std::printf("idle for %.1f s:\n", elapsed);
  std::printf("  CPU of kivExecutive      %.3f s  (%.3f%% of one core)\n", own, 100.0 * own / elapsed);
  std::printf("  CPU of its commands      %.3f s  (%.3f%% of one core; localcli, esxtop and friends)\n",
              children, 100.0 * children / elapsed);
  std::printf("  CPU together             %.3f s  (%.3f%% of one core; goal <= 0.1%%)\n", own + children,
              100.0 * (own + children) / elapsed);
  std::printf("  resident memory          peak %.1f MiB, now %.1f MiB (goal <= 8 MiB)\n", peak / 1024.0,
              now / 1024.0);
  std::printf("  threads                  %ld\n", threads);

  int status = stopAndWait(daemon, SIGTERM, 30);
  stopAndWait(zvk, SIGTERM, 5);
  std::printf("kivExecutive stopped with status %d\n", status);
  std::string clean = "rm -rf '" + root + "'";
  if (std::system(clean.c_str()) != 0) {
  }
  return status == 0 ? 0 : 1;
}
