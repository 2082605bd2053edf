#pragma once
// Runs a piece of a test in a forked child process: for code whose process-wide state can be set up
// only once per process (a push thread that is never restarted, a configuration read once) and for
// code that is meant to end its process by a signal. The child's stdout and stderr are captured,
// so gtest failures reported inside the child show up in the parent's message.
#include <functional>

#include "kivTestSupport.h"

namespace kivtest {

// Forks; the child runs body and ends with its result (a gtest failure inside body makes the result
// 1, see childStatus). status is the exit status, or 128 + signal. The child is killed after
// timeoutSec. Fork only while the calling process runs no threads of its own.
RunResult runInChild(const std::function<int()>& body, int timeoutSec = 60);

// 1 when the current test has recorded a failure (in the child: inside body), else 0.
int childStatus();

}  // namespace kivtest
