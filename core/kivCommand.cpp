#include "kivCommand.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "kivFd.h"

extern char** environ;

namespace kivcmd {
namespace {

class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, -1 for no deadline, 0 only once it has passed (a part of a
// millisecond left counts as one, so nothing ends before its time).
int remainingMs(bool hasDeadline, Clock::time_point deadline) {
  if (!hasDeadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  left = (left + 999) / 1000;
  return left > 60000 ? 60000 : static_cast<int>(left);
}

void killGroup(pid_t pid) {
  // The child leads its own process group: this also reaches what a script started.
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
}

// The process groups of the commands running now, for abortAll (which may run in a signal handler:
// lock-free atomics only). 0 is a free slot.
constexpr int kMaxGroups = 64;
std::atomic<pid_t> runningGroups[kMaxGroups];
// The stop of every command (stopAll): the steady-clock time in nanoseconds by which every command
// ends; 0 while none was asked for.
std::atomic<long long> stopDeadlineNs{0};
// A pipe that stopAll writes one byte into and nobody drains: every runCommand waiting on it wakes
// and takes the stop deadline into its own.
std::atomic<int> stopReadFd{-1};
std::atomic<int> stopWriteFd{-1};
std::once_flag stopPipeOnce;
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
                  std::atomic<long long>::is_always_lock_free,
              "stopAll and abortAll run in signal handlers");

long long steadyNowNs() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);  // what steady_clock reads, and async-signal-safe
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// The stop deadline as a time point, when one was set.
bool stopDeadline(Clock::time_point* at) {
  const long long ns = stopDeadlineNs.load();
  if (ns == 0) return false;
  *at = Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
  return true;
}

void createStopPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  stopReadFd.store(fds[0]);
  stopWriteFd.store(fds[1]);
}

// The spawned child and its process group, from the spawn to the reaping. Whatever way runCommand
// leaves, the group is killed while the child is still unreaped, so its ID cannot name another
// group yet, and only then is the child reaped.
class ChildGroup {
 public:
  explicit ChildGroup(pid_t pid) : pid_(pid) {
    for (int i = 0; i < kMaxGroups; ++i) {
      pid_t free = 0;
      if (runningGroups[i].compare_exchange_strong(free, pid)) {
        slot_ = i;
        break;
      }
    }
  }
  ~ChildGroup() {
    int status = 0;
    reap(&status);
  }
  ChildGroup(const ChildGroup&) = delete;
  ChildGroup& operator=(const ChildGroup&) = delete;

  void end() const { killGroup(pid_); }
  // Ends what is left of the group and reaps the child; its wait status in *status. False when the
  // child was reaped elsewhere (SIGCHLD ignored): the group is then left alone, as its ID is free.
  bool reap(int* status) {
    if (done_) return true;
    done_ = true;
    if (!gone_) end();
    if (slot_ >= 0) runningGroups[slot_].store(0);
    if (gone_) return false;
    while (::waitpid(pid_, status, 0) < 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }
  // The child was reaped by someone else: nothing of ours to kill or reap.
  void forget() { gone_ = true; }

 private:
  pid_t pid_;
  int slot_ = -1;
  bool done_ = false;
  bool gone_ = false;
};

}  // namespace

void stopAll(int graceMs) {
  const long long deadline = steadyNowNs() + static_cast<long long>(graceMs > 0 ? graceMs : 0) * 1000000LL;
  // Only ever brought forward: a second stop cannot give the commands more time.
  long long current = stopDeadlineNs.load();
  while ((current == 0 || deadline < current) &&
         !stopDeadlineNs.compare_exchange_weak(current, deadline)) {
  }
  const int wake = stopWriteFd.load();
  if (wake >= 0) {
    const char byte = 'S';
    ssize_t n = ::write(wake, &byte, 1);
    (void)n;  // a full pipe is awake already
  }
}

void abortAll() {
  stopAll(0);
  for (auto& group : runningGroups) {
    const pid_t pid = group.load();
    if (pid > 0) ::kill(-pid, SIGKILL);
  }
}

Result runCommand(const std::vector<std::string>& argv, const Options& options) {
  Result result;
  if (argv.empty() || argv[0].empty()) {
    result.error = EINVAL;
    return result;
  }
  std::call_once(stopPipeOnce, createStopPipe);
  Clock::time_point stopAt;
  if (stopDeadline(&stopAt) && Clock::now() >= stopAt) {
    result.aborted = true;
    result.error = ECANCELED;
    return result;
  }

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    result.error = errno;
    return result;
  }
  kivFd readEnd(pipeFds[0]);
  kivFd writeEnd(pipeFds[1]);

  SpawnActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) {
    result.error = ENOMEM;
    return result;
  }
  int rc = ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), 1);
  if (rc == 0 && options.stderrMode == StderrMode::Merge)
    rc = ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), 2);
  if (rc == 0 && options.stderrMode == StderrMode::Discard)
    rc = ::posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Log streams (std::ofstream) and library handles are opened without O_CLOEXEC: the child gets
  // its three standard descriptors and nothing else of ours.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
#endif

  // Threads of the daemon block signals and libraries install handlers (the storage library's
  // SIGCHLD handler): the child starts clean.
  sigset_t empty;
  sigset_t all;
  sigemptyset(&empty);
  sigfillset(&all);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attr.get(), &empty);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attr.get(), &all);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(attr.get(), 0);
  if (rc == 0)
    rc = ::posix_spawnattr_setflags(
        attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  if (rc != 0) {
    result.error = rc;
    return result;
  }

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  rc = ::posix_spawnp(&pid, args[0], actions.get(), attr.get(), args.data(), environ);
  if (rc != 0) {
    result.error = rc;
    return result;
  }
  result.started = true;
  writeEnd.reset();
  ChildGroup group(pid);

  // The command's own deadline, and the stop deadline once stopAll has set one; the earlier wins.
  const bool hasOwnDeadline = options.timeoutMs > 0;
  const Clock::time_point ownDeadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
  bool hasDeadline = hasOwnDeadline;
  Clock::time_point deadline = ownDeadline;
  bool stopSeen = false;
  auto takeStop = [&] {
    if (stopSeen || !stopDeadline(&stopAt)) return;
    stopSeen = true;
    if (!hasDeadline || stopAt < deadline) {
      hasDeadline = true;
      deadline = stopAt;
    }
  };
  // Which deadline ended the command: its own (timed out) or the stop (aborted).
  auto expire = [&] {
    if (stopSeen && deadline == stopAt && (!hasOwnDeadline || stopAt < ownDeadline))
      result.aborted = true;
    else
      result.timedOut = true;
  };
  const int stopFd = stopReadFd.load();

  char buf[8192];
  for (;;) {
    // Checked after the group was registered: a stop that came just before is not missed.
    takeStop();
    int timeout = remainingMs(hasDeadline, deadline);
    if (hasDeadline && timeout == 0) {
      expire();
      break;
    }
    // The stop pipe stays readable once written: watched only until the stop is seen.
    struct pollfd pfds[2] = {{readEnd.get(), POLLIN, 0}, {stopFd, POLLIN, 0}};
    int n = ::poll(pfds, !stopSeen && stopFd >= 0 ? 2 : 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = errno;
      break;
    }
    if (n == 0 || pfds[0].revents == 0) continue;  // the deadlines are checked at the top
    ssize_t got = ::read(readEnd.get(), buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      result.error = errno;
      break;
    }
    if (got == 0) break;  // every writer has closed its end
    std::size_t room =
        result.output.size() < options.maxOutput ? options.maxOutput - result.output.size() : 0;
    std::size_t keep = static_cast<std::size_t>(got) < room ? static_cast<std::size_t>(got) : room;
    result.output.append(buf, keep);
    if (keep < static_cast<std::size_t>(got)) result.truncated = true;
  }
  readEnd.reset();
  if (result.timedOut || result.aborted || result.error != 0) group.end();

  // The output has ended but the child may still run: wait for its exit with the deadlines, backing
  // off gently, without reaping it yet (the group is ended first).
  // Usually the child is gone within microseconds of closing its output.
  int napUs = 50;
  bool ended = result.timedOut || result.aborted;
  for (;;) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      // ECHILD: someone set SIGCHLD to be ignored and the child was reaped for us.
      if (result.error == 0) result.error = errno;
      group.forget();
      return result;
    }
    if (info.si_pid == pid) break;
    takeStop();
    if (!ended && hasDeadline && Clock::now() >= deadline) {
      expire();
      ended = true;
      group.end();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(napUs));
    if (napUs < 50000) napUs *= 2;
  }
  int status = 0;
  if (!group.reap(&status)) {
    if (result.error == 0) result.error = errno;
    return result;
  }
  result.rawStatus = status;
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.termSignal = WTERMSIG(status);
    // abortAll kills the group from outside: the end of the output can be seen before the stop
    // that came just ahead of it. Killed once the stop's time had come, the command was aborted.
    takeStop();
    if (result.termSignal == SIGKILL && !result.timedOut && !result.aborted && stopSeen &&
        Clock::now() >= stopAt)
      result.aborted = true;
  }
  return result;
}

std::string describe(const Result& result) {
  if (result.aborted) return "aborted";
  if (!result.started) return std::string("not started: ") + std::strerror(result.error);
  if (result.timedOut) return "timed out";
  if (result.exited) return "exit status " + std::to_string(result.exitCode);
  if (result.termSignal != 0) return "killed by signal " + std::to_string(result.termSignal);
  if (result.error != 0) return std::string("wait failed: ") + std::strerror(result.error);
  return "unknown status";
}

}  // namespace kivcmd
