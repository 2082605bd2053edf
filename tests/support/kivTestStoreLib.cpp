#include "kivTestStoreLib.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "kivTestSupport.h"

namespace kivtest {

std::string storelibFile(const std::string& rootDir, const std::string& name) {
  return rootDir + "/sim/storelib/" + name;
}

void writeStorelibFixture(const std::string& rootDir, const std::string& text) {
  std::string path = storelibFile(rootDir, "fixture.txt");
  // The new text goes to a sibling in the same directory, which writeFile creates if needed, so
  // the rename stays on one file system.
  writeFile(path + ".new", text);
  if (std::rename((path + ".new").c_str(), path.c_str()) != 0) writeFile(path, text);
}

void installStorelibFixture(const std::string& rootDir, const std::string& committedName) {
  writeStorelibFixture(rootDir, readFile(fixturePath("storelib/" + committedName)));
}

void injectStorelibEvent(const std::string& rootDir, const std::string& line) {
  makeDirs(rootDir + "/sim/storelib");
  // The "a" mode makes each line land at the current end of the file, and "e" closes the
  // descriptor on exec so that child programs do not inherit it.
  FILE* file = std::fopen(storelibFile(rootDir, "events").c_str(), "ae");
  if (file == nullptr) return;
  std::fprintf(file, "%s\n", line.c_str());
  std::fclose(file);
}

void injectStorelibEvents(const std::string& rootDir, const std::vector<std::string>& lines) {
  makeDirs(rootDir + "/sim/storelib");
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  const int fd = ::open(storelibFile(rootDir, "events").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // The usual case is a single pass. The loop goes on only after a short write, from the first
  // byte not yet written.
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

std::vector<std::string> storelibCalls(const std::string& rootDir) {
  std::vector<std::string> lines;
  // A log that does not exist yet reads as empty text, so the result is an empty list and not an
  // error.
  std::istringstream in(readFile(storelibFile(rootDir, "calls.log")));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> storelibCalls(const std::string& rootDir, const std::string& prefix) {
  std::vector<std::string> lines;
  for (const std::string& line : storelibCalls(rootDir))
    if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
  return lines;
}

// Counts taken from the log, such as delivered(), start again from zero. Do not clear it between
// taking a count and waiting for that count to rise.
void clearStorelibCalls(const std::string& rootDir) {
  writeFile(storelibFile(rootDir, "calls.log"), "");
}

std::string storelibLibraryPath(const std::string& variant) {
  return "LD_LIBRARY_PATH=" + libPath(variant);
}

std::string storelibServerFixture() { return readFile(fixturePath("storelib/server.txt")); }

StoreLibDaemon::StoreLibDaemon(const StoreLibDaemonOptions& options) {
  // With the default options the last two settings read
  // CacheRefreshInSeconds={"StorageControllers":3600} and InventoryQueryIntervalInSeconds=1.
  std::vector<std::string> layout = {
      "--record", "none", "--resources", "StorageControllers", "--conf",
      R"(CacheRefreshInSeconds={"StorageControllers":)" + std::to_string(options.refreshSeconds) + "}",
      "--conf", "InventoryQueryIntervalInSeconds=" + std::to_string(options.queryIntervalSeconds)};
  if (options.forwardAll) {
    layout.push_back("--conf");
    layout.push_back("ForwardAllMegaRAIDCriticalOrHigherEvents=true");
  }
  env_ = layOutServerRoot(root_, layout);
  writeStorelibFixture(root_.dir(), options.fixture);
  // Rewrites only an LD_PRELOAD entry that the layout already returned; no entry is added here.
  if (options.tap)
    for (std::string& entry : env_)
      if (entry.rfind("LD_PRELOAD=", 0) == 0) entry = eventTapPreload(entry);
  sim_ = std::make_unique<ZvkSim>(root_);
}

StoreLibDaemon::~StoreLibDaemon() {
  // The daemon first: it must not lose its controller while it still sends.
  process_.reset();
  // root_ is declared first and so destroyed last: its directory outlives both processes.
  sim_.reset();
}

bool StoreLibDaemon::start() {
  if (!sim_->ready()) return false;
  // Returning true means only that the process object was made. Call waitReady before expecting a
  // registration or an inventory.
  process_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{binPath("kivExecutive")},
                                                 env_, root_.path("/daemon.out"));
  return true;
}

bool StoreLibDaemon::waitReady(int timeoutMs) {
  return waitFor([&] { return registrations() >= 1 && !sim_->inventories().empty(); }, timeoutMs);
}

bool StoreLibDaemon::waitForwarding(int ctrl, int timeoutMs) {
  // Counted once, before the first attempt, so an event that arrives late from an earlier attempt
  // still ends the wait. Each attempt adds an event to the log, so tests should take their own
  // starting counts after this returns.
  const size_t before = storageEvents().size();
  return waitFor(
      [&] {
        inject("ctrl=" + std::to_string(ctrl) + " code=142 locale=0x0008 class=0 desc=\"forwarding?\"", 2000);
        return storageEvents().size() > before;
      },
      timeoutMs);
}

std::string StoreLibDaemon::output() const {
  return readFile(root_.path("/daemon.out")) + readFile(root_.path("/log/kiv.log"));
}

size_t StoreLibDaemon::registrations() const { return storelibCalls(dir(), "0.1 register").size(); }

size_t StoreLibDaemon::withdrawals() const {
  size_t n = 0;
  // Each comparison adds 0 or 1: two withdrawals of which one has status=0x0000 give 1.
  for (const std::string& line : storelibCalls(dir(), "0.2 unregister"))
    n += line.find("status=0x0000") != std::string::npos;
  return n;
}

size_t StoreLibDaemon::delivered() const { return storelibCalls(dir(), "event seq=").size(); }

std::vector<RaisedEvent> StoreLibDaemon::raised() const {
  std::vector<RaisedEvent> out;
  for (const RaisedEvent& e : raisedEvents(dir()))
    if (e.module == "SASHBA") out.push_back(e);
  return out;
}

std::vector<Json::Value> StoreLibDaemon::storageEvents() const {
  std::vector<Json::Value> out;
  for (const Json::Value& e : sim_->eventObjects()) {
    const int id = e["ID"].asInt();
    // Filtering is by exclusion, so an event with an unexpected ID is still counted as a storage
    // event.
    if (id != 434 && id != 435 && id != 708) out.push_back(e);
  }
  return out;
}

bool StoreLibDaemon::inject(const std::string& line, int timeoutMs) {
  // Taken before the line is appended; otherwise a quick delivery could already be in the count
  // and the wait would miss it. With 4 events delivered before, the wait ends at 5, whichever
  // event raised the count.
  const size_t before = delivered();
  injectStorelibEvent(dir(), line);
  return waitFor([&] { return delivered() > before; }, timeoutMs, 5);
}

int StoreLibDaemon::stop(int timeoutMs) {
  // A daemon that was never started gives -1 too, the same value as a timeout.
  if (!process_) return -1;
  process_->signal(SIGTERM);
  return process_->wait(timeoutMs);
}

}  // namespace kivtest
