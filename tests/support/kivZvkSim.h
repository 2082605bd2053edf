#pragma once
// Test side of the simulated controller: starts sim/zvksim on a scratch root, waits until it serves
// the device node, reads its capture directory, rings its door bell and stops it.
//
// A process that talks to it through the product's IPMI code must have libipmidev.so preloaded:
// call kivtest::ensureIpmiDevPreloaded() first thing (it re-executes the test binary once with
// LD_PRELOAD set); programs started with run() get it through ipmiDevEnv().
#include <json/json.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kivTestSupport.h"

namespace kivtest {

// Re-executes this process with libipmidev.so in LD_PRELOAD unless it is loaded already. Safe to
// call from a static initialiser; does nothing the second time.
void ensureIpmiDevPreloaded();
// True when libipmidev.so is loaded in this process.
bool ipmiDevLoaded();
// "LD_PRELOAD=..." for run().
std::string ipmiDevEnv();
// Sets the IPMI transport of this process to test pace: no pause after a command, a device set-up
// wait of deviceSetupMs, a 2-second reply timeout.
void useFastIpmiTiming(int deviceSetupMs);

// The "ID" of each event object, in order.
std::vector<int> eventIds(const std::vector<Json::Value>& events);

class ZvkSim {
 public:
  struct Options {
    std::vector<std::string> args;  // extra zvksim options (faults, --doorbell)
    bool raw = true;                // write frames.log
    std::string device;             // default: the root's /dev/ipmi0
    std::string capture;            // default: <root>/zvk
  };

  // Starts zvksim and waits (at most 5 s) until the device node accepts connections; check ready().
  explicit ZvkSim(const ScratchRoot& root);
  ZvkSim(const ScratchRoot& root, const Options& options);
  ~ZvkSim();
  ZvkSim(const ZvkSim&) = delete;
  ZvkSim& operator=(const ZvkSim&) = delete;

  bool ready() const { return ready_; }
  // Waits until zvksim's output holds `text`; false after timeoutMs.
  bool waitForOutput(const std::string& text, int timeoutMs = 5000) const;
  pid_t pid() const { return pid_; }
  const std::string& device() const { return device_; }
  const std::string& captureDir() const { return capture_; }
  // What zvksim wrote to standard output and error.
  std::string output() const;

  // Arms the door bell for one poll (SIGUSR1) and waits until zvksim has taken the ring in.
  bool ringDoorBell();
  // Replaces the injected faults while zvksim runs ("--fail-frame", "2:3", ...; empty clears them)
  // and waits until they are in force. False when zvksim refused them (see output()).
  bool setFaults(const std::vector<std::string>& faultArgs);
  // SIGTERM and wait; returns the exit status (128 + signal when it had to be killed). Idempotent.
  int stop();

  struct CommandRecord {
    std::string time;
    std::string name;
    unsigned long length = 0;
    unsigned long frames = 0;
    std::string outcome;  // accepted, failed, aborted, rejected, abandoned
    std::string detail;
  };
  struct FrameRecord {
    unsigned netfn = 0;
    unsigned cmd = 0;
    std::vector<uint8_t> request;
    bool replied = false;
    std::vector<uint8_t> response;  // completion code first
    int64_t takenInNs = 0;          // when zvksim took the request in, CLOCK_MONOTONIC
  };

  // The capture as it stands.
  std::vector<std::string> inventories() const;  // inventory-NNNN.json in order
  std::vector<std::string> events() const;       // lines of events.jsonl
  std::vector<Json::Value> eventObjects() const; // the same lines parsed (null when one does not parse)
  std::vector<CommandRecord> commands() const;
  std::vector<FrameRecord> frames() const;  // needs Options::raw
  // Waits until commands.log holds at least n lines; false after timeoutMs.
  bool waitForCommands(std::size_t n, int timeoutMs = 5000) const;

 private:
  void start(const ScratchRoot& root, const Options& options);

  pid_t pid_ = -1;
  bool ready_ = false;
  std::string device_;
  std::string capture_;
  std::string logFile_;
  std::string faultsFile_;
  unsigned long rings_ = 0;
  unsigned long faultLoads_ = 0;
};

}  // namespace kivtest
