/*
 * Lays out a server root by script and runs programs in the background for tests. layOutServerRoot
 * returns the environment entries that a BackgroundProcess can be given. In that class running()
 * does the reaping and stores the exit status in status_, and wait(), signal() and the destructor
 * rely on that state.
 */
#include "kivTestDaemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "kivTestSupport.h"

namespace kivtest {

std::vector<std::string> readEnvFile(const std::string& path) {
  std::vector<std::string> entries;
  std::istringstream in(readFile(path));
  std::string line;
  while (std::getline(in, line))
    if (line.find('=') != std::string::npos && line[0] != '#') entries.push_back(line);
  return entries;
}

std::vector<std::string> layOutServerRoot(const ScratchRoot& root,
                                          const std::vector<std::string>& options) {
  std::vector<std::string> argv = {"/bin/bash", sourceDir() + "/sim/layout-root.sh", "--build",
                                   binaryDir()};
  // Extra options go before the root directory, which is the script's last argument.
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(root.dir());
  RunResult r = run(argv, {}, 60);
  if (r.status != 0) throw std::runtime_error("layout-root.sh failed: " + r.output);
  return readEnvFile(root.dir() + "/kiv.env");
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::vector<std::string>& env,
                                     const std::string& outputFile) {
  // Everything the child needs is prepared before fork: the test process may have threads.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> entries = env;
  // Close-on-exec applies to this descriptor but not to the copies dup2 makes, so the program
  // keeps only 1 and 2.
  int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // The closing null counts, so an empty argv has size 1. pid_ then stays -1, and wait() returns
  // -1 at once.
  if (out < 0 || args.size() < 2) {
    if (out >= 0) ::close(out);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
    // Crashes are part of some tests: no core files.
    struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    // putenv keeps the pointer instead of copying the text, so the strings must last until execv.
    for (auto& e : entries) ::putenv(const_cast<char*>(e.c_str()));
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out);
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0 && running()) {
    ::kill(pid_, SIGKILL);
    wait(5000);
  }
}

bool BackgroundProcess::running() {
  // A stored status means the child is already reaped, and a second waitpid could not fetch it
  // again.
  if (pid_ <= 0 || status_ != -1) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return r == 0;
}

void BackgroundProcess::signal(int number) const {
  // After reaping, the number may belong to another process, so no signal is sent.
  if (pid_ > 0 && status_ == -1) ::kill(pid_, number);
}

int BackgroundProcess::wait(int timeoutMs) {
  waitFor([this] { return !running(); }, timeoutMs);
  return status_;
}

// Reading stops at the first value that is not a number: "a 1 b x c 3" yields only a. A repeated
// key keeps its last value.
std::map<std::string, long> recordValues(const std::string& text) {
  std::map<std::string, long> values;
  std::istringstream in(text);
  std::string key;
  long value;
  while (in >> key >> value) values[key] = value;
  return values;
}

}  // namespace kivtest
