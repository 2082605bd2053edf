#pragma once
// The real daemon under a scratch root: the shared server layout (sim/layout-root.sh, which the demo
// uses too), the environment it writes, and a program running in the background.
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace kivtest {

class ScratchRoot;

// Runs sim/layout-root.sh on the root with extra options ("--record", "disorderly", ...) and returns
// the environment entries of the kiv.env it wrote. Throws std::runtime_error when the script fails.
std::vector<std::string> layOutServerRoot(const ScratchRoot& root,
                                          const std::vector<std::string>& options = {});
// The NAME=value lines of an environment file.
std::vector<std::string> readEnvFile(const std::string& path);
// The "key value" pairs of the start/stop record text (orxKIVStartStop.txt).
std::map<std::string, long> recordValues(const std::string& text);

// A program started in the background with extra environment entries, standard output and error
// going to `outputFile`. Killed (SIGKILL) and reaped when the object goes if still running.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& outputFile);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  void signal(int number) const;
  // Waits at most timeoutMs for the end; the exit status, 128 + signal, or -1 on time-out.
  int wait(int timeoutMs);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Polls `condition` every pollMs until it holds or timeoutMs passes; its last answer.
template <typename F>
bool waitFor(F condition, int timeoutMs, int pollMs = 50);

}  // namespace kivtest

#include <chrono>
#include <thread>

template <typename F>
bool kivtest::waitFor(F condition, int timeoutMs, int pollMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
  }
}
