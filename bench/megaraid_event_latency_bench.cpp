// MegaRAID events: the time from the storage library's call of the event callback to the first IPMI
// frame of the storage event at zvksim, and the whole callback, for events spaced apart and for a
// burst, at 1, 2, 4 and 8 controllers of 30 drives and 8 volumes each. The real kivExecutive runs on
// the JQ server root (sim/layout-root.sh) over the storage library stand-in with the event tap
// preloaded (tests/preload/kiveventtap.cpp), which takes away the transport's fixed pause after each
// command; the stand-in records when it calls the callback and when the callback returns (calls.log,
// monotonic clock) and zvksim when each frame came in (frames.log), so they compare on one clock.
//
//   build/bin/megaraid_event_latency_bench [spaced events] [burst events]   (default 200, 500)
//
// Each library event of the mix is one the back-end forwards (a drive's predictive failure and its
// return, a volume degraded and recovered, a controller failed and recovered, a battery event), so
// the n-th callback matches the n-th raise and the n-th event at zvksim. The callback has the
// library rebuild its cache: every controller's, once per controller, since each controller's
// record is refreshed before the event is matched to one, some of it after the event is raised.
// The library's share is measured on the callback's own thread (the stand-in's per-thread count of
// the time inside its entry point): up to the raise (the tap reads it there) for the time to the
// first frame, and up to the return for the whole callback. "Own" is what is left: our analysis,
// the event's JSON and its transfer.
//
// Goal: under 1 ms at the median of our own share of the time to the first frame, spaced events.
#include <signal.h>
#include <sys/stat.h>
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

// Lines of a file that only grows, counted from where the last call on it left off, so polling it
// stays cheap while the daemon works.
class LineCounter {
 public:
  explicit LineCounter(std::string path) : path_(std::move(path)) {}
  size_t count() {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(offset_);
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
      const std::streamsize n = in.gcount();
      total_ += static_cast<size_t>(std::count(buffer, buffer + n, '\n'));
      offset_ += n;
    }
    return total_;
  }

 private:
  std::string path_;
  std::streamoff offset_ = 0;
  size_t total_ = 0;
};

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

long long number(const std::string& line, const std::string& key) {
  return std::atoll(field(line, key).c_str());
}

// One delivered event as the library saw it: when it called the callback and when the callback
// returned, the library's time on the callback's thread before the call, and during the callback.
struct Call {
  long long called, ended, threadBusyBefore, library;
};
std::vector<Call> calls(const std::string& root) {
  std::vector<Call> out;
  for (const std::string& line : lines(root + "/sim/storelib/calls.log"))
    if (line.rfind("event seq=", 0) == 0)
      out.push_back({number(line, "called"), number(line, "ended"), number(line, "thread-busy"),
                     number(line, "library")});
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
      out.push_back(number(line, "t"));
  }
  return out;
}

// When each storage event was raised (the event tap) and the library's time on the raising thread
// so far, in order.
struct Raise {
  long long ns, threadLibraryNs;
};
std::vector<Raise> raises(const std::string& root) {
  std::vector<Raise> out;
  for (const std::string& line : lines(root + "/sim/raised.log"))
    if (line.find(" module=SASHBA ") != std::string::npos)
      out.push_back({number(line, "t"), number(line, "thread-library")});
  return out;
}

// The mix on `controllers` controllers: each line raises exactly one storage event, whatever came
// before in the cycle. Drive and volume events name the first controller, controller and battery
// events the last.
std::vector<std::string> mix(int controllers, const std::string& tag, int n) {
  const std::string last = std::to_string(controllers - 1);
  const std::vector<std::string> cycle = {
      "ctrl=0 code=96 locale=0x0002 class=1 argtype=1 pd=12 slot=5 desc=\"Predictive failure bay 5",
      "ctrl=0 code=114 locale=0x0002 class=0 argtype=15 pd=12 slot=5 new-state=24 desc=\"Bay 5 online",
      "ctrl=0 code=251 locale=0x0001 class=2 argtype=2 ld=1 desc=\"VD 01 degraded",
      "ctrl=0 code=249 locale=0x0001 class=0 argtype=2 ld=1 desc=\"VD 01 optimal",
      "ctrl=" + last + " code=262 locale=0x0020 class=3 desc=\"Controller fault",
      "ctrl=" + last + " code=12 locale=0x0020 class=0 desc=\"Controller running",
      "ctrl=" + last + " code=142 locale=0x0008 class=0 desc=\"Battery not present",
  };
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i)
    out.push_back(cycle[static_cast<size_t>(i) % cycle.size()] + " " + tag + std::to_string(i) + "\"");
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

// Per event (ms): callback to first frame, and our own share of it (the library's time on the
// callback's thread up to the raise left out); the whole callback, and our own share of it.
struct Latencies {
  std::vector<double> toFrame, toFrameOwn, callback, callbackOwn;
};

bool latencies(const std::string& root, const Marks& m, size_t n, Latencies& out) {
  const std::vector<Call> called = calls(root);
  const std::vector<long long> first = firstFrameTimes(root);
  const std::vector<Raise> raised = raises(root);
  if (called.size() < m.calls + n || first.size() < m.frames + n || raised.size() < m.raised + n)
    return false;
  out = Latencies();
  for (size_t i = 0; i < n; ++i) {
    const Call& c = called[m.calls + i];
    const Raise& r = raised[m.raised + i];
    const double toFrame = static_cast<double>(first[m.frames + i] - c.called) / 1e6;
    const double libraryBeforeRaise = static_cast<double>(r.threadLibraryNs - c.threadBusyBefore) / 1e6;
    const double callback = static_cast<double>(c.ended - c.called) / 1e6;
    out.toFrame.push_back(toFrame);
    out.toFrameOwn.push_back(toFrame - libraryBeforeRaise);
    out.callback.push_back(callback);
    out.callbackOwn.push_back(callback - static_cast<double>(c.library) / 1e6);
  }
  return true;
}

void printLine(const char* what, const std::vector<double>& ms) {
  const Figures f = figuresOf(ms);
  std::printf("    %-28s median %8.3f ms, p90 %8.3f ms, p99 %8.3f ms, max %8.3f ms\n", what, f.median,
              f.p90, f.p99, f.max);
}

void print(const char* what, int n, const Latencies& l) {
  std::printf("  %s, %d events:\n", what, n);
  printLine("callback to first frame", l.toFrame);
  printLine("  of it ours", l.toFrameOwn);
  printLine("whole callback", l.callback);
  printLine("  of it ours", l.callbackOwn);
}

// One run of the daemon on `controllers` controllers; false when it could not be measured.
bool measure(int controllers, int spaced, int burst) {
  char dirTemplate[] = "/tmp/kivbench.XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) return false;
  const std::string root = dirTemplate;
  const std::string layout = "/bin/bash " + kSource + "/sim/layout-root.sh --build " + kBinary +
                             " --record none --resources StorageControllers --conf "
                             "'CacheRefreshInSeconds={\"StorageControllers\":3600}' " + root +
                             " >/dev/null";
  if (std::system(layout.c_str()) != 0) {
    std::fprintf(stderr, "megaraid_event_latency_bench: the layout failed\n");
    return false;
  }
  // Only the event lines in the stand-in's call log: a line per command would be the library's
  // time, but it is not what a library spends.
  kivbench::writeFile(root + "/sim/storelib/fixture.txt",
                      "library record-calls=events\n" + kivbench::storeLibControllers(controllers, "", 1));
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
  LineCounter received(root + "/zvk/events.jsonl");
  auto cleanUp = [&] {
    const int status = stopAndWait(daemon, SIGTERM, 30);
    stopAndWait(zvk, SIGTERM, 5);
    std::string clean = "rm -rf '" + root + "'";
    if (std::system(clean.c_str()) != 0) {
    }
    return status;
  };

  // Registered, first push done, and the event handler lets storage events through.
  const std::string last = std::to_string(controllers - 1);
  bool ready = waitFor([&] { return exists(root + "/zvk/inventory-0001.json"); }, 120000);
  size_t sent = received.count();
  for (int i = 0; ready && i < 100 && received.count() == sent; ++i) {
    append(events, "ctrl=" + last + " code=142 locale=0x0008 class=0 desc=\"warm-up\"\n");
    waitFor([&] { return received.count() > sent; }, 1000);
  }
  if (!ready || received.count() == sent) {
    std::fprintf(stderr, "megaraid_event_latency_bench: the daemon did not come up (%s)\n", root.c_str());
    cleanUp();
    return false;
  }
  std::printf("%d controller%s (%d drives, %d volumes):\n", controllers, controllers == 1 ? "" : "s",
              30 * controllers, 8 * controllers);

  auto settle = [&](size_t expected) { return waitFor([&] { return received.count() >= expected; }, 300000); };
  // Every injected line handed to the callback and every event's frames written down: zvksim writes
  // frames.log at the end of each command, the library its call log when the callback returns.
  auto quiesce = [&] {
    return waitFor(
        [&] {
          return calls(root).size() == lines(events).size() &&
                 firstFrameTimes(root).size() == lines(root + "/zvk/events.jsonl").size();
        },
        10000);
  };
  auto marks = [&] { return Marks{calls(root).size(), firstFrameTimes(root).size(), raises(root).size()}; };
  bool measured = true;

  // Spaced: one event at a time, the next once the previous has arrived.
  quiesce();
  Marks m = marks();
  sent = received.count();
  for (const std::string& line : mix(controllers, "spaced ", spaced)) {
    append(events, line + "\n");
    if (!settle(++sent)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Latencies l;
  if (!waitFor([&] { return latencies(root, m, static_cast<size_t>(spaced), l); }, 10000)) {
    std::fprintf(stderr, "megaraid_event_latency_bench: the spaced events did not all arrive\n");
    measured = false;
  } else {
    print("spaced (goal: our own share to the first frame under 1 ms at the median)", spaced, l);
  }

  // A burst: every line in one write.
  quiesce();
  m = marks();
  sent = received.count();
  std::string text;
  for (const std::string& line : mix(controllers, "burst ", burst)) text += line + "\n";
  const auto start = std::chrono::steady_clock::now();
  append(events, text);
  const bool all = settle(sent + static_cast<size_t>(burst));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!all || !waitFor([&] { return latencies(root, m, static_cast<size_t>(burst), l); }, 10000)) {
    std::fprintf(stderr, "megaraid_event_latency_bench: the burst did not all arrive\n");
    measured = false;
  } else {
    print("burst", burst, l);
    std::printf("    all at zvksim %.2f s after the write (%.0f events/s)\n", seconds, burst / seconds);
  }

  const int status = cleanUp();
  if (status != 0) std::fprintf(stderr, "megaraid_event_latency_bench: kivExecutive stopped with status %d\n", status);
  return measured && status == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int spaced = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int burst = argc > 2 ? std::max(1, std::atoi(argv[2])) : 500;
  bool ok = true;
  for (int controllers : {1, 2, 4, 8}) ok = measure(controllers, spaced, burst) && ok;
  return ok ? 0 : 1;
}
