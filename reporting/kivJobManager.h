#pragma once
// Starts and stops the resource managers, one thread per resource type 0 to 3, and keeps the
// start/stop record that tells the next run whether this one ended in order.
#include <pthread.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "kivServiceThread.h"

class kivJobManager {
 public:
  static kivJobManager* getInstance();

  // Records the start, then starts the threads of types 0 to 3 (a disabled type's thread ends at
  // once). False when a thread cannot be created: later types get no thread.
  bool startResourceManagers();
  // Asks the enabled managers to stop (1, 2, 3, 0), joins the threads that were created, writes the
  // stop. The threads are waited for up to one deadline (stopDeadlineMs from the first request): a
  // thread that is still running then (a vendor library's call that does not return) is left
  // behind with one log line naming it, and the stop goes on.
  void stopResourceManagers();
  // The last stop left a manager's thread running; the process must then end without running the
  // destructors of the objects that thread still uses.
  bool threadsLeftBehind() const { return leftBehind_; }
  // How long the stop waits for the managers' threads, 6 seconds: commands end within their 5 s
  // grace at the stop signal, and the whole stop stays within 10 s. Tests shorten it; 0 or below
  // restores the default.
  static void setStopDeadlineMs(long ms);
  // Mode 0 records the start; any other mode writes the stop record.
  void kivStartFileOperations(int mode);
  // Fault injection after each thread start (SimulateUnhandledException 11 or 6).
  void simulateUnhandledExceptions();

  // The request server's start and stop (defined in its own unit).
  bool startKIVServer();
  void stopKIVServer();

  // The start/stop record and its temporary copy.
  static std::string recordPath();
  static std::string temporaryRecordPath();
  // Replaces the value of every line that contains key with "key value". The new record is written
  // to the temporary copy, flushed to disk and renamed over the record in one step, so a crash at
  // any moment leaves the old record or the new one. False, with the record untouched, when the
  // record cannot be read or the copy cannot be written.
  static bool rewriteRecord(const std::string& key, int64_t value);

  // Seam for tests: how the thread of a resource type is created (pthread_create by default; null
  // restores it).
  using ThreadCreator = int (*)(int type, pthread_t*, const pthread_attr_t*, void* (*)(void*),
                                void*);
  static void setThreadCreator(ThreadCreator creator);

  time_t getStartTime() const { return startTime; }

 private:
  kivJobManager();
  void recordStart();
  void writeStopRecord();

  time_t startTime = 0;
  bool leftBehind_ = false;
  // The thread of each resource type 0 to 3; only started ones are joined.
  static constexpr int kManagerTypes = 4;
  std::unique_ptr<kivServiceThread> threads[kManagerTypes];
};
