// Sender-side cost of the IPMI transport: CPU time of this process per frame, through the real
// open/ioctl/poll calls, libipmidev.so and zvksim (which runs in its own process and is not counted).
// The pause after each command is set to 0: it is a sleep, not work of the transport.
//
//   build/bin/ipmi_bench [document-bytes] [small-commands]
//
// Goal: well above 50,000 frames per second of sender CPU, so that the transport is never what
// limits a real controller.
#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "IPMIUtils.h"

namespace {

std::string selfDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  std::string p(buf);
  return p.substr(0, p.rfind('/'));
}

void preloadOrReexec(char** argv) {
  if (dlsym(RTLD_DEFAULT, "kiv_ipmidev_loaded") != nullptr) return;
  if (std::getenv("KIV_IPMIDEV_REEXEC") != nullptr) {
    std::fprintf(stderr, "ipmi_bench: libipmidev.so could not be preloaded\n");
    std::exit(1);
  }
  std::string lib = selfDir() + "/../lib/libipmidev.so";
  ::setenv("LD_PRELOAD", lib.c_str(), 1);
  ::setenv("KIV_IPMIDEV_REEXEC", "1", 1);
  ::execv("/proc/self/exe", argv);
  std::perror("ipmi_bench: exec");
  std::exit(1);
}

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// User-mode CPU of this process: the transport's own work, without the kernel's cost of the
// socket that stands in for the IPMI driver (on this stand-in most sender CPU is the wake-up of
// zvksim and the switch back, which a real driver's ioctl does not pay in the same way).
double userSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6;
}

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  preloadOrReexec(argv);
  size_t docBytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : (1u << 20);
  int small = argc > 2 ? std::atoi(argv[2]) : 5000;

  char tmpl[] = "/tmp/kivbench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("ipmi_bench: mkdtemp");
    return 1;
  }
  std::string root = tmpl;
  ::setenv("KIV_ROOT", root.c_str(), 1);
  std::string device = root + "/dev/ipmi0";

  pid_t sim = ::fork();
  if (sim == 0) {
    ::unsetenv("LD_PRELOAD");
    std::string zvksim = selfDir() + "/zvksim";
    ::execl(zvksim.c_str(), zvksim.c_str(), "--device", device.c_str(), "--capture", (root + "/zvk").c_str(),
            static_cast<char*>(nullptr));
    std::perror("ipmi_bench: exec zvksim");
    ::_exit(127);
  }
  for (int i = 0; i < 2500; ++i) {
    struct stat st;
    if (::lstat(device.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  ipmi::IPMIUtils::Timing t;
  t.commandPauseMs = 0;
  ipmi::IPMIUtils::setTiming(t);

  int rc = 0;
  // A large inventory-sized document.
  std::string doc(docBytes, 'x');
  for (size_t i = 0; i < doc.size(); ++i) doc[i] = static_cast<char>(0x20 + (i * 7919) % 95);
  double c0 = cpuSeconds(), u0 = userSeconds(), w0 = wallSeconds();
  if (ipmi::IPMIUtils::ZVK_CLI_Cmd_Execution("WriteInventory", doc) != 0) {
    std::fprintf(stderr, "ipmi_bench: the document was not accepted\n");
    rc = 1;
  }
  double cpu = cpuSeconds() - c0, user = userSeconds() - u0, wall = wallSeconds() - w0;
  size_t frames = ipmi::zvkFrameCount(doc.size());
  std::printf("document %zu bytes: %zu frames, sender CPU %.3f s (%.2f us/frame), wall %.3f s\n", doc.size(), frames,
              cpu, cpu * 1e6 / frames, wall);
  std::printf("document: %.0f frames per second of sender CPU\n", frames / cpu);
  std::printf("document: sender user-mode CPU %.3f s (%.2f us/frame), system %.3f s (%.2f us/frame)\n", user,
              user * 1e6 / frames, cpu - user, (cpu - user) * 1e6 / frames);

  // Many one-frame commands: each opens the device afresh, as every event does.
  std::string event = "{\"ID\":708,\"Source\":\"KIV-CLI\"}";
  c0 = cpuSeconds();
  w0 = wallSeconds();
  for (int i = 0; i < small; ++i)
    if (ipmi::IPMIUtils::ZVK_CLI_Cmd_Execution("QuillPost", event) != 0) {
      std::fprintf(stderr, "ipmi_bench: event %d was not accepted\n", i);
      rc = 1;
      break;
    }
  cpu = cpuSeconds() - c0;
  wall = wallSeconds() - w0;
  std::printf("%d one-frame commands: sender CPU %.3f s (%.2f us/command incl. open/close), wall %.3f s\n", small,
              cpu, cpu * 1e6 / small, wall);
  std::printf("one-frame commands: %.0f frames per second of sender CPU\n", small / cpu);

  ::kill(sim, SIGTERM);
  ::waitpid(sim, nullptr, 0);
  std::string cmd = "rm -rf '" + root + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "ipmi_bench: could not remove %s\n", root.c_str());
  return rc;
}
