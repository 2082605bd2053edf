#pragma once
// The length of a configured minute for the reporting threads. The push period and the door-bell
// interval are configured in minutes; tests shrink the minute so that those paths can be driven in
// seconds. The daemon never changes it.
namespace kivtiming {

// 60 unless a test set another value.
long secondsPerMinute();
// Tests only; values below 1 restore 60.
void setSecondsPerMinute(long seconds);

}  // namespace kivtiming
