#pragma once
// The length of a configured minute for the service threads, and their deadline arithmetic. The
// push period and the door-bell interval are configured in minutes; tests shrink the minute so that
// those paths can be driven in seconds. The daemon never changes it.
#include <cstdint>
#include <ctime>

namespace kivtiming {

// 60 unless a test set another value.
long secondsPerMinute();
// Tests only; values below 1 restore 60.
void setSecondsPerMinute(long seconds);

// Seconds of a period configured in minutes. A value too large for the clock saturates: wrapped
// into a negative number it would make every wait end at once and the thread loop without pause.
long minutesToSeconds(int64_t minutes);
// Moves an absolute deadline on by `seconds`, saturating at the largest time instead of wrapping
// into the past.
void addSeconds(timespec& deadline, int64_t seconds);
// The deadline `ms` milliseconds from now on the monotonic clock (a clock set back or forward
// neither stretches nor cuts it).
timespec monotonicDeadline(long ms);

// The managers' stop. Once the job manager announces it, every pause taken through
// pauseUnlessStopping ends at once: a running check in progress (which a client's test event waits
// for) answers "not running" instead of holding the daemon's stop for its retries. Starting the
// managers clears it.
void announceManagersStop();
void clearManagersStop();
// Pauses `ms` milliseconds; false when the managers' stop was announced before or during the pause.
bool pauseUnlessStopping(long ms);

}  // namespace kivtiming
