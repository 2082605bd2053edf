#pragma once
// The one way the system runs another program. The command is an argument vector, never a shell line:
// no outside text (an adapter name, a PCI address) can change what runs. A program named without a
// '/' is looked up on PATH; a program run by absolute path must be given through kivpath::rooted by
// the caller. The child gets /dev/null as standard input, its own process group, default signal
// dispositions and an empty signal mask. The group is ended on every way out of runCommand: what the
// child left running when it exited, a time-out, an abort, an error while waiting.
#include <cstddef>
#include <string>
#include <vector>

namespace kivcmd {

enum class StderrMode {
  Inherit,  // the child writes to our standard error
  Discard,  // to /dev/null
  Merge,    // into the captured output, interleaved with standard output
};

struct Options {
  // The child (and its process group) is killed when it has not ended by then; 0 waits for ever.
  int timeoutMs = 120000;
  // Output beyond this is read and dropped, so a runaway child cannot exhaust memory.
  std::size_t maxOutput = 64u * 1024u * 1024u;
  StderrMode stderrMode = StderrMode::Inherit;
};

struct Result {
  bool started = false;    // the program was found and started
  int error = 0;           // errno when it was not started (or when waiting for it failed)
  int rawStatus = -1;      // wait status as waitpid (and system()) give it; -1 when unknown
  bool exited = false;     // ended by exit; exitCode is then valid
  int exitCode = -1;
  int termSignal = 0;      // signal that ended it, 0 when none
  bool timedOut = false;   // killed because it ran past Options::timeoutMs
  bool aborted = false;    // ended, or not started, by stopAll() or abortAll()
  bool truncated = false;  // output cut at Options::maxOutput
  std::string output;      // standard output (and standard error with StderrMode::Merge)

  // Started, ended by exit with status 0, in time.
  bool ok() const { return started && exited && exitCode == 0 && !timedOut && !aborted; }
};

// Runs argv[0] with the arguments argv[1..] and returns what it printed and how it ended. Never
// throws; an empty argv is reported as not started (EINVAL).
Result runCommand(const std::vector<std::string>& argv, const Options& options = Options());

// A short text for log lines: "exit status 1", "killed by signal 9", "timed out",
// "not started: No such file or directory", "aborted".
std::string describe(const Result& result);

// The process's stop of its commands, so that no child outlives it and no command holds its stop.
// Both make only async-signal-safe calls: a signal handler may call them.
// stopAll: every command running, or started from now on, ends within graceMs (its group killed,
// its result aborted); once that time has passed nothing starts any more (aborted, ECANCELED).
// A second call can only bring the time forward. For the daemon's orderly stop.
void stopAll(int graceMs);
// abortAll: stopAll(0), and every running command's group is killed at once. For the crash report.
void abortAll();

}  // namespace kivcmd
