// MegaRAID events: the time from the storage library's call of the event callback to the first IPMI
// frame of the storage event at zvksim, for events spaced apart and for a burst. The real
// kivExecutive runs on the demo's JQ server root (sim/layout-root.sh, the two controllers of
// sim/fixtures/storelib/server.txt) with the event tap preloaded (tests/preload/kiveventtap.cpp),
// which takes away the transport's fixed pause after each command; the stand-in library records
// when it calls the callback (calls.log, monotonic clock) and zvksim when each frame came in
// (frames.log), so the two are compared on one clock.
//
//   build/bin/megaraid_event_latency_bench [spaced events] [burst events]   (default 300, 1000)
//
// Each library event of the mix is one the back-end forwards (a drive's predictive failure and its
// return, a volume degraded and recovered, a controller failed and recovered, a battery event), so
// the n-th callback matches the n-th event at zvksim. The callback's time includes the library's own
// work that the analysis asks for (each event rebuilds the library's cache for every controller),
// done here by the stand-in with its call log on.
//
// Goal: under 1 ms at the median for spaced events.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(readFile(path));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Lines of a file that only grows, counted from where the last call left off, so polling it stays
// cheap while the daemon works.
size_t lineCount(const std::string& path) {
  static std::string counted;
  static off_t offset = 0;
  static size_t total = 0;
  if (counted != path) {
    counted = path;
    offset = 0;
    total = 0;
  }
  std::ifstream in(path, std::ios::binary);
  in.seekg(offset);
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    const std::streamsize n = in.gcount();
    total += static_cast<size_t>(std::count(buffer, buffer + n, '\n'));
    offset += n;
  }
  return total;
}

void append(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::app);
  out << text;
}

template <typename F>
bool waitFor(F condition, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

std::string field(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return std::string();
  const size_t start = at + key.size() + 2;
  return line.substr(start, line.find(' ', start) - start);
}

// When the library called the callback, for every delivered event, in order.
std::vector<long long> callTimes(const std::string& root) {
  std::vector<long long> out;
  for (const std::string& line : lines(root + "/sim/storelib/calls.log"))
    if (line.rfind("event seq=", 0) == 0) out.push_back(std::atoll(field(line, "called").c_str()));
  return out;
}

// When the first frame of each "QuillPost" command came in, in order: the frame with the command
// name (name-field width 0x14 at byte 2, the name from byte 3).
std::vector<long long> firstFrameTimes(const std::string& root) {
  static const std::string kFirst = "14" "5175696c6c506f7374";  // 0x14, "QuillPost"
  std::vector<long long> out;
  for (const std::string& line : lines(root + "/zvk/frames.log")) {
    const std::string req = field(line, "req");
    if (req.size() >= 6 + kFirst.size() - 2 && req.compare(4, kFirst.size(), kFirst) == 0)
      out.push_back(std::atoll(field(line, "t").c_str()));
  }
  return out;
}

// The mix: each line raises exactly one storage event, whatever came before in the cycle.
std::vector<std::string> mix(const std::string& tag, int n) {
  const std::vector<std::string> cycle = {
      "ctrl=0 code=96 locale=0x0002 class=1 argtype=1 pd=12 slot=5 desc=\"Predictive failure bay 5",
      "ctrl=0 code=114 locale=0x0002 class=0 argtype=15 pd=12 slot=5 new-state=24 desc=\"Bay 5 online",
      "ctrl=0 code=251 locale=0x0001 class=2 argtype=2 ld=1 desc=\"VD 01 degraded",
      "ctrl=0 code=249 locale=0x0001 class=0 argtype=2 ld=1 desc=\"VD 01 optimal",
      "ctrl=1 code=262 locale=0x0020 class=3 desc=\"Controller fault",
      "ctrl=1 code=12 locale=0x0020 class=0 desc=\"Controller running",
      "ctrl=1 code=142 locale=0x0008 class=0 desc=\"Battery not present",
  };
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i)
    out.push_back(cycle[static_cast<size_t>(i) % cycle.size()] + " " + tag + std::to_string(i) + "\"");
  return out;
}

// When each storage event was raised (the event tap), and the time spent inside the library's entry
// point so far then, in order.
struct Raise {
  long long ns, libraryNs;
};
std::vector<Raise> raises(const std::string& root) {
  std::vector<Raise> out;
  for (const std::string& line : lines(root + "/sim/raised.log"))
    if (line.find(" module=SASHBA ") != std::string::npos)
      out.push_back({std::atoll(field(line, "t").c_str()), std::atoll(field(line, "library").c_str())});
  return out;
}

struct Figures {
  double median, p90, p99, max;
};

Figures figuresOf(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
  };
  return {at(0.5), at(0.9), at(0.99), ms.back()};
}

// Where the measured events start in each record.
struct Marks {
  size_t calls, frames, raised;
};

// Per event (ms): callback to first frame; the same without the time the library spent on the
// event's behalf before it was raised (the cache builds that the analysis asks for); callback to
// the raise (analysis); raise to the first frame (delivery).
struct Latencies {
  std::vector<double> total, own, analysis, delivery;
};

bool latencies(const std::string& root, const Marks& m, size_t n, Latencies& out) {
  const std::vector<long long> called = callTimes(root);
  const std::vector<long long> first = firstFrameTimes(root);
  const std::vector<Raise> raised = raises(root);
  if (m.raised == 0 || called.size() < m.calls + n || first.size() < m.frames + n ||
      raised.size() < m.raised + n)
    return false;
  out = Latencies();
  for (size_t i = 0; i < n; ++i) {
    const double total = static_cast<double>(first[m.frames + i] - called[m.calls + i]) / 1e6;
    // The library's time between the previous event's raise and this one's is this event's: events
    // are handled one after another and nothing else calls the library meanwhile.
    const double library =
        static_cast<double>(raised[m.raised + i].libraryNs - raised[m.raised + i - 1].libraryNs) / 1e6;
    out.total.push_back(total);
    out.own.push_back(total - library);
    out.analysis.push_back(static_cast<double>(raised[m.raised + i].ns - called[m.calls + i]) / 1e6);
    out.delivery.push_back(static_cast<double>(first[m.frames + i] - raised[m.raised + i].ns) / 1e6);
  }
  return true;
}

void print(const char* what, int n, const Latencies& l) {
  const Figures total = figuresOf(l.total), own = figuresOf(l.own);
  const Figures analysis = figuresOf(l.analysis), delivery = figuresOf(l.delivery);
  std::printf("%s, %d events, callback to first frame:\n", what, n);
  std::printf("  all of it                 median %.3f ms, p90 %.3f ms, p99 %.3f ms, max %.3f ms\n",
              total.median, total.p90, total.p99, total.max);
  std::printf("  the library's time left out  median %.3f ms, p90 %.3f ms, p99 %.3f ms, max %.3f ms\n",
              own.median, own.p90, own.p99, own.max);
  std::printf("  callback to raise (analysis, its cache builds) median %.3f ms, p99 %.3f ms; raise to first "
              "frame (delivery) median %.3f ms, p99 %.3f ms\n",
              analysis.median, analysis.p99, delivery.median, delivery.p99);
}

}  // namespace

int main(int argc, char** argv) {
  const int spaced = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  const int burst = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;
  char dirTemplate[] = "/tmp/kivbench.XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) return 1;
  const std::string root = dirTemplate;
  const std::string layout = "/bin/bash " + kSource + "/sim/layout-root.sh --build " + kBinary +
                             " --record none --resources StorageControllers --conf "
                             "'CacheRefreshInSeconds={\"StorageControllers\":3600}' --storelib " +
                             kSource + "/sim/fixtures/storelib/server.txt " + root + " >/dev/null";
  if (std::system(layout.c_str()) != 0) {
    std::fprintf(stderr, "megaraid_event_latency_bench: the layout failed\n");
    return 1;
  }
  std::vector<std::string> env;
  for (const std::string& line : lines(root + "/kiv.env")) {
    if (line.find('=') == std::string::npos) continue;
    env.push_back(line.rfind("LD_PRELOAD=", 0) == 0 ? line + ":" + kBinary + "/lib/libkiveventtap.so" : line);
  }

  pid_t zvk = spawn({kBinary + "/bin/zvksim", "--device", root + "/dev/ipmi0", "--capture", root + "/zvk", "--raw"},
                    {}, root + "/zvksim.out");
  waitFor([&] { return exists(root + "/dev/ipmi0"); }, 5000);
  pid_t daemon = spawn({kBinary + "/bin/kivExecutive"}, env, root + "/daemon.out");
  const std::string events = root + "/sim/storelib/events";
  const std::string received = root + "/zvk/events.jsonl";

  // Registered, first push done, and the event handler lets storage events through.
  bool ready = waitFor([&] { return exists(root + "/zvk/inventory-0001.json"); }, 60000);
  size_t sent = lineCount(received);
  for (int i = 0; ready && i < 100 && lineCount(received) == sent; ++i) {
    append(events, "ctrl=1 code=142 locale=0x0008 class=0 desc=\"warm-up\"\n");
    waitFor([&] { return lineCount(received) > sent; }, 100);
  }
  if (!ready || lineCount(received) == sent) {
    std::fprintf(stderr, "megaraid_event_latency_bench: the daemon did not come up (%s)\n", root.c_str());
    stopAndWait(daemon, SIGKILL, 5);
    stopAndWait(zvk, SIGTERM, 5);
    return 1;
  }
  std::printf("megaraid_event_latency_bench: kivExecutive %d on %s\n", daemon, root.c_str());

  auto settle = [&](size_t expected) { return waitFor([&] { return lineCount(received) >= expected; }, 60000); };
  // Every injected line handed to the callback and every event's frames written down: zvksim writes
  // frames.log at the end of each command, the library its call log when the callback returns.
  auto quiesce = [&] {
    return waitFor(
        [&] {
          return callTimes(root).size() == lines(events).size() &&
                 firstFrameTimes(root).size() == lines(received).size();
        },
        10000);
  };
  quiesce();

  // Spaced: one event at a time, the next once the previous has arrived.
  auto marks = [&] {
    return Marks{callTimes(root).size(), firstFrameTimes(root).size(), raises(root).size()};
  };
  Marks m = marks();
  sent = lineCount(received);
  for (const std::string& line : mix("spaced ", spaced)) {
    append(events, line + "\n");
    if (!settle(++sent)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Latencies l;
  if (!waitFor([&] { return latencies(root, m, static_cast<size_t>(spaced), l); }, 10000))
    std::fprintf(stderr, "megaraid_event_latency_bench: the spaced events did not all arrive\n");
  else
    print("spaced (goal: median under 1 ms)", spaced, l);

  // A burst: every line in one write.
  quiesce();
  m = marks();
  sent = lineCount(received);
  std::string text;
  for (const std::string& line : mix("burst ", burst)) text += line + "\n";
  const auto start = std::chrono::steady_clock::now();
  append(events, text);
  const bool all = settle(sent + static_cast<size_t>(burst));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!all || !waitFor([&] { return latencies(root, m, static_cast<size_t>(burst), l); }, 10000)) {
    std::fprintf(stderr, "megaraid_event_latency_bench: the burst did not all arrive\n");
  } else {
    print("burst", burst, l);
    std::printf("  all at zvksim %.2f s after the write (%.0f events/s)\n", seconds, burst / seconds);
  }

  const int status = stopAndWait(daemon, SIGTERM, 30);
  stopAndWait(zvk, SIGTERM, 5);
  std::printf("kivExecutive stopped with status %d\n", status);
  std::string clean = "rm -rf '" + root + "'";
  if (std::system(clean.c_str()) != 0) {
  }
  return status == 0 ? 0 : 1;
}
