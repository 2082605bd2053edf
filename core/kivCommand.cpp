#include "kivCommand.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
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

// Milliseconds left until the deadline, -1 for no deadline, 0 when it has passed.
int remainingMs(bool hasDeadline, Clock::time_point deadline) {
  if (!hasDeadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 60000 ? 60000 : static_cast<int>(left);
}

void killGroup(pid_t pid) {
  // The child leads its own process group: this also reaches what a script started.
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
}

}  // namespace

Result runCommand(const std::vector<std::string>& argv, const Options& options) {
  Result result;
  if (argv.empty() || argv[0].empty()) {
    result.error = EINVAL;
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

  const bool hasDeadline = options.timeoutMs > 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);

  char buf[8192];
  for (;;) {
    struct pollfd pfd = {readEnd.get(), POLLIN, 0};
    int timeout = remainingMs(hasDeadline, deadline);
    if (hasDeadline && timeout == 0) {
      result.timedOut = true;
      break;
    }
    int n = ::poll(&pfd, 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = errno;
      break;
    }
    if (n == 0) continue;  // the deadline is checked at the top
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
  if (result.timedOut || result.error != 0) killGroup(pid);

  // The output has ended but the child may still run: wait with a deadline, backing off gently.
  int status = 0;
  // Usually the child is gone within microseconds of closing its output.
  int napUs = 50;
  for (;;) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0) {
      if (errno == EINTR) continue;
      // ECHILD: someone set SIGCHLD to be ignored and the child was reaped for us.
      if (result.error == 0) result.error = errno;
      return result;
    }
    if (hasDeadline && !result.timedOut && Clock::now() >= deadline) {
      result.timedOut = true;
      killGroup(pid);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(napUs));
    if (napUs < 50000) napUs *= 2;
  }
  result.rawStatus = status;
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.termSignal = WTERMSIG(status);
  }
  return result;
}

std::string describe(const Result& result) {
  if (!result.started) return std::string("not started: ") + std::strerror(result.error);
  if (result.timedOut) return "timed out";
  if (result.exited) return "exit status " + std::to_string(result.exitCode);
  if (result.termSignal != 0) return "killed by signal " + std::to_string(result.termSignal);
  if (result.error != 0) return std::string("wait failed: ") + std::strerror(result.error);
  return "unknown status";
}

}  // namespace kivcmd
