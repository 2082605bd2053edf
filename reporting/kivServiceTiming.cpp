/*
 * Keeps the minute's length in one atomic, so threads read it without a lock.
 */
#include "kivServiceTiming.h"

#include <atomic>

namespace kivtiming {
namespace {
std::atomic<long> minute{60};
}

long secondsPerMinute() { return minute.load(); }

void setSecondsPerMinute(long seconds) { minute.store(seconds >= 1 ? seconds : 60); }

}  // namespace kivtiming
