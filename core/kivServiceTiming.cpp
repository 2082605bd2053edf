/*
 * Converts configured minutes to seconds, moves deadlines with saturation, and provides pauses
 * that one announcement cuts short. The minute's length is an atomic; the stop flag is guarded by
 * a mutex and paired with a condition variable. Once set, the flag ends later pauses too, until it
 * is cleared.
 */
#include "kivServiceTiming.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>

namespace kivtiming {
namespace {
std::atomic<long> minute{60};

std::mutex stopLock;
std::condition_variable stopAnnounced;
bool managersStopping = false;  // guarded by stopLock
}  // namespace

long secondsPerMinute() { return minute.load(); }

void setSecondsPerMinute(long seconds) { minute.store(seconds >= 1 ? seconds : 60); }

long minutesToSeconds(int64_t minutes) {
  // Read once, so the range checks and the product use the same value.
  const long perMinute = secondsPerMinute();
  constexpr long kMax = std::numeric_limits<long>::max();
  constexpr long kMin = std::numeric_limits<long>::min();
  if (minutes > kMax / perMinute) return kMax;
  if (minutes < kMin / perMinute) return kMin;
  return static_cast<long>(minutes) * perMinute;
}

void addSeconds(timespec& deadline, int64_t seconds) {
  constexpr time_t kMax = std::numeric_limits<time_t>::max();
  constexpr time_t kMin = std::numeric_limits<time_t>::min();
  // Compared by subtraction, because the sum itself could overflow.
  if (seconds > 0 && deadline.tv_sec > kMax - seconds)
    deadline.tv_sec = kMax;
  else if (seconds < 0 && deadline.tv_sec < kMin - seconds)
    deadline.tv_sec = kMin;
  else
    deadline.tv_sec += static_cast<time_t>(seconds);
}

timespec monotonicDeadline(long ms) {
  if (ms < 0) ms = 0;
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  addSeconds(deadline, ms / 1000);
  deadline.tv_nsec += (ms % 1000) * 1000000L;
  // One carry suffices, as both parts are below a second: 700 ms plus 600 ms gives one second and
  // 300 ms.
  if (deadline.tv_nsec >= 1000000000L) {
    addSeconds(deadline, 1);
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

void announceManagersStop() {
  {
    std::lock_guard<std::mutex> guard(stopLock);
    managersStopping = true;
  }
  stopAnnounced.notify_all();
}

void clearManagersStop() {
  std::lock_guard<std::mutex> guard(stopLock);
  managersStopping = false;
}

bool pauseUnlessStopping(long ms) {
  std::unique_lock<std::mutex> lock(stopLock);
  // The predicate is tested before waiting, so an earlier announcement is not missed, and spurious
  // wake-ups resume the wait.
  return !stopAnnounced.wait_for(lock, std::chrono::milliseconds(ms > 0 ? ms : 0),
                                 [] { return managersStopping; });
}

}  // namespace kivtiming
