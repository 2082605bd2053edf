#pragma once
// The storage library stand-in (sim/storelib) in tests: its fixture, its control file of injected
// events and its call log, all under <root>/sim/storelib/ (formats in sim/README.md). Every helper
// takes the scratch root's directory, so a child process that inherited KIV_ROOT uses them too.
// StoreLibDaemon runs the real daemon over it with zvksim.
#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "kivTestDaemon.h"
#include "kivTestEventTap.h"
#include "kivTestSupport.h"
#include "kivZvkSim.h"

namespace kivtest {

// <rootDir>/sim/storelib/<name>.
std::string storelibFile(const std::string& rootDir, const std::string& name);
// Replaces the fixture (read again at every library command) in one rename, so a command running
// meanwhile reads the old or the new file whole.
void writeStorelibFixture(const std::string& rootDir, const std::string& text);
// Installs a committed fixture of sim/fixtures/storelib/ ("server.txt").
void installStorelibFixture(const std::string& rootDir, const std::string& committedName);
// Appends one event line to the control file; the library's event thread delivers it.
void injectStorelibEvent(const std::string& rootDir, const std::string& line);
// Appends all the lines in one write, so the library finds them all at once (a burst).
void injectStorelibEvents(const std::string& rootDir, const std::vector<std::string>& lines);
// The call log: one line per command, delivered event or rejected event line.
std::vector<std::string> storelibCalls(const std::string& rootDir);
// The call-log lines that begin with `prefix` ("1.0 ctrl-info", "event ").
std::vector<std::string> storelibCalls(const std::string& rootDir, const std::string& prefix);
void clearStorelibCalls(const std::string& rootDir);
// "LD_LIBRARY_PATH=<build>/lib/<variant>": "storelib" (complete) or "storelib-noentry".
std::string storelibLibraryPath(const std::string& variant = "storelib");

// The JQ server's committed fixture (sim/fixtures/storelib/server.txt).
std::string storelibServerFixture();

struct StoreLibDaemonOptions {
  bool forwardAll = false;  // ForwardAllMegaRAIDCriticalOrHigherEvents
  bool tap = true;          // the event tap preloaded (no pause after each IPMI command)
  int queryIntervalSeconds = 1;
  // The storage manager's rebuild interval: with the default an event's own request is what
  // rebuilds, so the records carry from one event to the next.
  int refreshSeconds = 3600;
  std::string fixture = storelibServerFixture();
};

// The real kivExecutive on a JQ server root (sim/layout-root.sh) with only the storage manager
// enabled, over the storage library stand-in, and zvksim. The daemon, then zvksim, are stopped when
// the object goes, however the test ends.
class StoreLibDaemon {
 public:
  explicit StoreLibDaemon(const StoreLibDaemonOptions& options = StoreLibDaemonOptions());
  ~StoreLibDaemon();
  StoreLibDaemon(const StoreLibDaemon&) = delete;
  StoreLibDaemon& operator=(const StoreLibDaemon&) = delete;

  // Starts the daemon; false when zvksim did not come up.
  bool start();
  // The library has the daemon's registration and the first inventory document is out.
  bool waitReady(int timeoutMs = 20000);
  // Storage events pass the event handler (its filter opens once the first push is done): battery
  // events of controller `ctrl` are injected until one reaches zvksim.
  bool waitForwarding(int ctrl = 0, int timeoutMs = 15000);

  const std::string& dir() const { return root_.dir(); }
  ZvkSim& sim() { return *sim_; }
  BackgroundProcess& process() { return *process_; }
  const std::vector<std::string>& env() const { return env_; }
  // The daemon's output and main log.
  std::string output() const;

  // Registration commands the library received, successful or not; successful withdrawals.
  size_t registrations() const;
  size_t withdrawals() const;
  // Events the library has handed to the callback and the callback has returned.
  size_t delivered() const;
  // Storage events raised (the tap), filtered or not.
  std::vector<RaisedEvent> raised() const;
  // The events at zvksim other than the daemon's own (434, 435) and the generic test event.
  std::vector<Json::Value> storageEvents() const;

  // Injects one library event and waits until the callback has returned from it: every event it
  // raised has then been delivered (delivery is synchronous).
  bool inject(const std::string& line, int timeoutMs = 10000);
  // SIGTERM and the exit status (-1 when it did not end within timeoutMs).
  int stop(int timeoutMs = 15000);

 private:
  ScratchRoot root_;
  std::vector<std::string> env_;
  std::unique_ptr<ZvkSim> sim_;
  std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace kivtest
