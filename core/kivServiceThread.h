#pragma once
// One service thread of libkiv (door bell, inventory push, the resource managers' refresh loops).
// Its owner starts it once and joins it at stop. A stop request sets the stop flag under the
// thread's mutex and wakes it, so a timed wait ends at once instead of at its deadline; the loop
// keeps its own flags under the same mutex. No exception leaves the thread: the one catch at its
// top logs it, and the daemon goes on.
//
// The resource managers' loops run on the job manager's threads: a manager's object serves the
// loop's stop request and waits without starting a thread of its own, and the job manager's objects
// start and join the threads.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

class kivServiceThread {
 public:
  // tag: module tag of the thread's log lines; name: the thread in them ("Door-bell thread").
  kivServiceThread(const char* tag, std::string name);
  // Neither joins nor destroys the mutex: owners are process-wide objects, and a thread may still
  // run when the process ends.
  ~kivServiceThread() = default;
  kivServiceThread(const kivServiceThread&) = delete;
  kivServiceThread& operator=(const kivServiceThread&) = delete;

  // How the thread is created: pthread_create unless a test puts its own in.
  using Creator = std::function<int(pthread_t* thread, void* (*routine)(void*), void* arg)>;
  // Runs body on a new thread: 0, or the creator's error (EBUSY while a thread of this object
  // runs). The owner logs a failure in its own words.
  int start(std::function<void()> body, const Creator& creator = nullptr);
  // The same for an owner with nothing of its own to say: nothing happens while the thread runs,
  // and a failure is logged ("Error: Unable to create thread: N").
  void startOnce(std::function<void()> body);
  bool started() const { return started_; }
  // Waits for the started thread to end; false when there was none.
  bool join();
  // Waits for the started thread to end until `deadline` on the monotonic clock: Joined (or
  // NotStarted) once it is joined, StillRunning when it still runs then. A thread still running is
  // left as it is; a later join or joinUntil may still join it.
  enum class Join { NotStarted, Joined, StillRunning };
  Join joinUntil(const timespec& deadline);
  const std::string& name() const { return name_; }
  // What the thread is doing inside a vendor library right now (kivVendorCall), or null.
  const char* vendorCall() const { return vendorCall_.load(); }
  // requestStop, then join (logged at debug level between the two).
  void stop();

  // Holds the mutex that guards the stop flag and the loop's own flags.
  class Guard {
   public:
    explicit Guard(kivServiceThread& service) : service_(service) { service_.lock(); }
    ~Guard() { service_.unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    kivServiceThread& service_;
  };
  void lock();
  void unlock();

  // Asks the loop to stop: the flag is set under the mutex and every wait wakes.
  void requestStop();
  // The same, by a caller that holds the mutex already.
  void requestStop(const Guard& held);
  bool stopRequested() const { return stop_.load(); }
  // Lets a loop run again after a stop, in the same process (tests); only while no loop runs.
  void clearStop() { stop_.store(false); }
  // Wakes a wait without asking for a stop (the loop then looks at its own flags).
  void wake();
  void wake(const Guard& held);

  enum class Wake {
    Deadline,     // the deadline passed
    Signal,       // woken (or a spurious wake-up) before the deadline
    Stop,         // a stop is requested
    ClockFailed,  // the clock could not be read (logged); nothing was waited for
  };
  // With the mutex held: Stop at once when a stop is requested; otherwise waits until `seconds`
  // from now on the real-time clock (saturating, never wrapped into the past) or until woken. A
  // stop requested during the wait wins. The absolute deadline of a wait goes to *deadline when
  // given.
  Wake waitFor(int64_t seconds, timespec* deadline = nullptr);

 private:
  static void* entry(void* self);

  const char* const tag_;
  const std::string name_;
  std::function<void()> body_;
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond_ = PTHREAD_COND_INITIALIZER;
  std::atomic<bool> stop_{false};
  pthread_t thread_{};
  bool started_ = false;  // the owner's thread alone starts and joins
  // The body has returned: a bounded join waits for this, not for pthread_join.
  pthread_mutex_t endMutex_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t endCond_;
  bool ended_ = false;
  std::atomic<const char*> vendorCall_{nullptr};

  friend class kivVendorCall;
};

// Marks the calling thread as inside a vendor library's call for as long as it lives, so that a
// stop that gives up waiting for a service thread can say where the thread is. `what` names the
// call and must outlive the process (a string literal). Outside a service thread it does nothing.
class kivVendorCall {
 public:
  explicit kivVendorCall(const char* what);
  ~kivVendorCall();
  kivVendorCall(const kivVendorCall&) = delete;
  kivVendorCall& operator=(const kivVendorCall&) = delete;

 private:
  kivServiceThread* const thread_;
  const char* const previous_;
};
