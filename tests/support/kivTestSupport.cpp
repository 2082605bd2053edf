#include "kivTestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kivtest {

// Both directories are fixed when the binary is built, so a moved source or build tree needs a new
// build.
std::string sourceDir() { return KIV_SOURCE_DIR; }
std::string binaryDir() { return KIV_BINARY_DIR; }
std::string binPath(const std::string& name) { return binaryDir() + "/bin/" + name; }
std::string libPath(const std::string& name) { return binaryDir() + "/lib/" + name; }
std::string fixturePath(const std::string& relative) {
  return sourceDir() + "/sim/fixtures/" + relative;
}

void makeDirs(const std::string& path) {
  // Starts at 1 so that the leading slash does not give an empty prefix. For "/a/b" the prefixes
  // made are "/a" and then "/a/b"; an empty path makes nothing. An existing name is accepted, so
  // calls can be repeated.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') {
      std::string prefix = path.substr(0, pos);
      if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
        throw std::runtime_error("mkdir " + prefix + ": " + std::strerror(errno));
    }
  }
}

void reexecWithPreload(const std::string& library, const char* onceVariable) {
  // The variable is set just before the exec and inherited, which is what stops the second run
  // from starting a third.
  if (std::getenv(onceVariable) != nullptr) return;
  std::string preload = library;
  if (const char* old = std::getenv("LD_PRELOAD"); old != nullptr && *old != '\0')
    preload += std::string(":") + old;
  ::setenv("LD_PRELOAD", preload.c_str(), 1);
  ::setenv(onceVariable, "1", 1);
  std::vector<std::string> args;
  std::string all = readFile("/proc/self/cmdline");
  // The kernel ends each argument with a NUL. The five bytes of "t", NUL, "-v", NUL give "t" and
  // "-v", and pos then equals the size, so the last NUL adds no extra argument. Empty arguments in
  // the middle are kept.
  for (size_t pos = 0; pos < all.size();) {
    size_t end = all.find('\0', pos);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(pos, end - pos));
    pos = end + 1;
  }
  if (args.empty()) return;
  // The pointers refer into args, which must not change from here until the exec.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv("/proc/self/exe", argv.data());
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  // Reads to the end of the stream without asking for a size first, which also suits /proc files,
  // whose reported size is zero.
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& content, int mode) {
  auto slash = path.rfind('/');
  // A file directly under "/" has its slash at position 0 and needs no directory made.
  if (slash != std::string::npos && slash > 0) makeDirs(path.substr(0, slash));
  // Truncates in place, so a reader that opens the file meanwhile can find it empty or partial;
  // use replaceFile where that matters. The mode is set after closing, so it also applies to a
  // file that already existed and is not reduced by the umask.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << content;
  out.close();
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

void replaceFile(const std::string& path, const std::string& content, int mode) {
  const size_t slash = path.rfind('/');
  // A hidden name in the same directory (rename does not cross file systems).
  const std::string fresh = slash == std::string::npos
                                ? "." + path + ".new"
                                : path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".new";
  // The mode is already set on the hidden file, so the final name never shows other permissions.
  // For "/a/b.conf" the hidden name is "/a/.b.conf.new".
  writeFile(fresh, content, mode);
  if (::rename(fresh.c_str(), path.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno before the message is built.
    const int error = errno;
    ::unlink(fresh.c_str());
    throw std::runtime_error("cannot replace " + path + ": " + std::strerror(error));
  }
}

ScratchRoot::ScratchRoot() {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/kivroot.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  if (const char* prev = std::getenv("KIV_ROOT")) {
    // Kept apart from the text so that a KIV_ROOT that was set but empty is restored as empty and
    // not removed.
    hadPrevious_ = true;
    previous_ = prev;
  }
  ::setenv("KIV_ROOT", dir_.c_str(), 1);
}

ScratchRoot::~ScratchRoot() {
  // Nested roots must go in reverse order of creation. If the outer one went first, the inner one
  // would later put back the name of a directory already removed.
  if (hadPrevious_)
    ::setenv("KIV_ROOT", previous_.c_str(), 1);
  else
    ::unsetenv("KIV_ROOT");
  if (std::getenv("KIV_KEEP_SCRATCH") == nullptr && !dir_.empty()) {
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) {
      // Leaving a temporary directory behind is harmless.
    }
  }
}

// Plain joining: the argument must begin with a slash, or it would run into the directory's own
// name.
std::string ScratchRoot::path(const std::string& absolute) const { return dir_ + absolute; }
void ScratchRoot::write(const std::string& absolute, const std::string& content, int mode) const {
  writeFile(path(absolute), content, mode);
}
void ScratchRoot::replace(const std::string& absolute, const std::string& content, int mode) const {
  replaceFile(path(absolute), content, mode);
}
void ScratchRoot::mkdir(const std::string& absolute) const { makeDirs(path(absolute)); }
bool ScratchRoot::exists(const std::string& absolute) const {
  struct stat st;
  // lstat does not follow links, so a symbolic link whose target is missing still counts as
  // existing.
  return ::lstat(path(absolute).c_str(), &st) == 0;
}
std::string ScratchRoot::read(const std::string& absolute) const { return readFile(path(absolute)); }

namespace {

// Collects what fd delivers until the child `pid` ends or the deadline passes.
RunResult collect(pid_t pid, int fd, int timeoutSec) {
  RunResult result;
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
  int status = 0;
  char buf[4096];
  // Each round empties the pipe before it checks the child. Without that, a child with much output
  // would block on a full pipe and never end. The read is non-blocking, so an empty pipe ends the
  // inner loop at once.
  for (;;) {
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) result.output.append(buf, static_cast<size_t>(n));
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      result.output += "\n[killed after timeout]\n";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Picks up what the child wrote between the last read and its end. As the descriptor is
  // non-blocking, a surviving grandchild that still holds the write end cannot hang this.
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) result.output.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // An exit with 3 gives 3; a child killed by SIGKILL, signal 9, gives 137.
  if (WIFEXITED(status))
    result.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.status = 128 + WTERMSIG(status);
  return result;
}

}  // namespace

RunResult runInChild(const std::function<int()>& body, int timeoutSec) {
  RunResult result;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  // Text still buffered at the fork would exist in both processes, and the child's flush would
  // send its copy into the captured output.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return result;
  }
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    int rc = 1;
    try {
      rc = body();
    } catch (...) {
      // An exception must not leave the child's branch, or the child would go on running the
      // parent's tests. It becomes status 125.
      rc = 125;
    }
    // _exit does not flush stdio buffers, so output of body would be lost without this.
    std::fflush(nullptr);
    // _exit: the parent's gtest state and static objects are not the child's to tear down.
    ::_exit(rc);
  }
  ::close(fds[1]);
  return collect(pid, fds[0], timeoutSec);
}

std::string syslogRecorderPreload() { return "LD_PRELOAD=" + libPath("libkivsyslogrec.so"); }

std::vector<SyslogLine> readSyslog(const std::string& path) {
  std::string file = path;
  // The order is the argument, then KIV_SYSLOG_FILE, then syslog.log under KIV_ROOT. With none of
  // them the name stays empty, which reads as no lines.
  if (file.empty()) {
    const char* explicitFile = std::getenv("KIV_SYSLOG_FILE");
    const char* root = std::getenv("KIV_ROOT");
    if (explicitFile != nullptr && *explicitFile != '\0')
      file = explicitFile;
    else if (root != nullptr && *root != '\0')
      file = std::string(root) + "/syslog.log";
  }
  std::vector<SyslogLine> lines;
  std::istringstream in(readFile(file));
  std::string raw;
  while (std::getline(in, raw)) {
    SyslogLine line;
    size_t t1 = raw.find('\t');
    // A missing first tab carries over into t2, so one test below rejects lines with fewer than
    // two tabs. Later tabs stay in the message.
    size_t t2 = t1 == std::string::npos ? t1 : raw.find('\t', t1 + 1);
    if (t2 == std::string::npos) continue;
    line.ident = raw.substr(0, t1);
    line.priority = raw.substr(t1 + 1, t2 - t1 - 1);
    for (size_t i = t2 + 1; i < raw.size(); ++i) {
      char c = raw[i];
      // A lone backslash at the end of the line has nothing to escape and is kept as it is.
      if (c != '\\' || i + 1 >= raw.size()) {
        line.message += c;
        continue;
      }
      char e = raw[++i];
      if (e == 'n') {
        line.message += '\n';
      } else if (e == 't') {
        line.message += '\t';
      } else if (e == 'x' && i + 2 < raw.size()) {
        // For \x41 the two digits give 65, the letter A. The index then moves to the last digit
        // and the loop's own increment steps past it.
        line.message += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        // Any other escaped character stands for itself, so a doubled backslash becomes one.
        line.message += e;
      }
    }
    lines.push_back(line);
  }
  return lines;
}

RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              int timeoutSec) {
  // The null function makes beforeStart empty, so no start gate is created and the child runs at
  // once.
  return run(argv, env, timeoutSec, nullptr);
}

RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              int timeoutSec, const std::function<void(pid_t)>& beforeStart) {
  RunResult result;
  // Both ends close on exec. Only the copies made on descriptors 1 and 2 survive into the program.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  // The gate pipe holds the child back until beforeStart has returned; -1 marks a run without a
  // gate.
  int go[2] = {-1, -1};
  if (beforeStart && ::pipe2(go, O_CLOEXEC) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return result;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    if (go[0] >= 0) {
      ::close(go[0]);
      ::close(go[1]);
    }
    return result;
  }
  if (pid == 0) {
    // The child closes its own copy of the write end first; otherwise it would hold the gate open
    // itself and never see it close. Either a byte or the end of the file releases it, and only an
    // interrupted read is repeated.
    if (go[0] >= 0) {
      char byte;
      ::close(go[1]);
      while (::read(go[0], &byte, 1) < 0 && errno == EINTR) {
      }
    }
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    // putenv stores the pointer itself, so the strings must stay alive until the exec, as the
    // child's copy of env does.
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    // Reached only when the exec failed. Descriptor 2 is already the pipe, so the reason appears
    // in the captured output, with status 127.
    std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
    ::_exit(127);
  }
  ::close(fds[1]);
  if (go[0] >= 0) {
    ::close(go[0]);
    // Runs in the parent, where the child's ID is known while the child still waits at the gate.
    // The deadline is set afterwards, so time spent here does not count against timeoutSec.
    beforeStart(pid);
    char byte = 'g';
    if (::write(go[1], &byte, 1) != 1) {
      // The child then starts when the descriptor closes.
    }
    ::close(go[1]);
  }
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
  int status = 0;
  bool done = false;
  char buf[4096];
  // Draining while polling keeps a child with much output from blocking on a full pipe, as in
  // collect.
  while (!done) {
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) result.output.append(buf, static_cast<size_t>(n));
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      done = true;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // Appended to the output so that a timeout can be told from a SIGKILL that came from
      // elsewhere; both give status 137.
      result.output += "\n[killed after timeout]\n";
      done = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) result.output.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  if (WIFEXITED(status))
    result.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.status = 128 + WTERMSIG(status);
  return result;
}

// ---- ESXi command stand-ins ----

void useSimBin() {
  const std::string bin = sourceDir() + "/sim/bin";
  const char* path = std::getenv("PATH");
  std::string current = path != nullptr ? path : "/usr/bin:/bin";
  // The colon in the comparison keeps a longer name such as sim/bin2 from matching. Only the first
  // position counts: if the directory stands later in PATH, it is still put in front.
  if (current == bin || current.rfind(bin + ":", 0) == 0) return;
  ::setenv("PATH", (bin + ":" + current).c_str(), 1);
}

void installLocalcliFixtures(const ScratchRoot& root) {
  const std::string from = sourceDir() + "/sim/fixtures/localcli";
  DIR* dir = ::opendir(from.c_str());
  if (dir == nullptr) throw std::runtime_error("no fixtures in " + from);
  while (struct dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    // The length test skips a file named just ".txt". The entries "." and ".." do not match
    // either.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0)
      root.write("/sim/localcli/" + name, readFile(from + "/" + name));
  }
  ::closedir(dir);
}

void setLocalcliFixture(const ScratchRoot& root, const std::string& base,
                        const std::string& content) {
  root.write("/sim/localcli/" + base + ".txt", content);
}

void setLocalcliStatus(const ScratchRoot& root, const std::string& base, int status) {
  // The base "hardware_pci_list" gives hardware_pci_list.status, while an empty base gives
  // exit_status. The file stays in force until it is overwritten or the root is removed.
  root.write(base.empty() ? "/sim/localcli/exit_status" : "/sim/localcli/" + base + ".status",
             std::to_string(status) + "\n");
}

void setLocalcliDelay(const ScratchRoot& root, const std::string& base, int seconds) {
  const std::string path = root.path("/sim/localcli/" + base + ".delay");
  // A delay is switched off by removing its file; a file that was never there is no error.
  if (seconds <= 0) {
    ::unlink(path.c_str());
    return;
  }
  root.write("/sim/localcli/" + base + ".delay", std::to_string(seconds) + "\n");
}

int localcliHangingPid(const ScratchRoot& root, const std::string& base) {
  const std::string text = readFile(root.path("/sim/localcli/" + base + ".pid"));
  return text.empty() ? -1 : std::atoi(text.c_str());
}

// Trailing spaces are removed, so tests can compare the exact argument text. A blank line stays as
// an empty entry, which keeps the number of entries equal to the number of recorded lines.
static std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> localcliCalls(const ScratchRoot& root) {
  return lines(root.read("/sim/localcli/calls.log"));
}

void installFakeVimCmd(const ScratchRoot& root, int exitStatus) {
  root.write("/bin/vim-cmd", readFile(sourceDir() + "/sim/bin/vim-cmd"), 0755);
  root.write("/sim/vim-cmd/exit_status", std::to_string(exitStatus) + "\n");
}

std::vector<std::string> vimCmdCalls(const ScratchRoot& root) {
  return lines(root.read("/sim/vim-cmd/calls.log"));
}

const ScratchRoot& processRoot() {
  // The function-local static runs the lambda once, on the first call. The object is never
  // destroyed, so references to it stay valid in static destructors and KIV_ROOT stays set to the
  // end.
  static ScratchRoot* root = [] {
    auto* r = new ScratchRoot();  // lives to the end of the process
    writeFileLogConfig(*r);
    // A runInChild child whose body returns ends through _exit, which skips this handler, so it
    // does not remove the directory while the parent still uses it.
    std::atexit([] {
      // Remove the directory at exit; the object itself is not destroyed.
      if (std::getenv("KIV_KEEP_SCRATCH") == nullptr) {
        std::string cmd = "rm -rf '" + processRoot().dir() + "'";
        if (std::system(cmd.c_str()) != 0) {
        }
      }
    });
    return r;
  }();
  return *root;
}

void writeFileLogConfig(const ScratchRoot& root) {
  root.write("/opt/orxkiv/vital/kiv.conf",
             "{\n"
             "  \"KIVLogLocation\": \"" + root.dir() + "/log/kiv.log\",\n"
             "  \"DebugLogLocation\": \"" + root.dir() + "/log/kivdebug.log\",\n"
             "  \"EnableDebugLog\": true,\n"
             "  \"LoggingLevel\": \"Info\"\n"
             "}\n");
}

std::string mainLogOf(const ScratchRoot& root) { return readFile(root.dir() + "/log/kiv.log"); }
std::string debugLogOf(const ScratchRoot& root) { return readFile(root.dir() + "/log/kivdebug.log"); }

}  // namespace kivtest

namespace kivtest {

RunResult runSelf(const std::string& filter, const std::vector<std::string>& env, int timeoutSec) {
  char self[4096];
  // readlink does not add a terminator, so one byte is held back for it. If the link cannot be
  // read, the default result with status -1 is returned.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return RunResult{};
  self[n] = '\0';
  return run({self, "--gtest_also_run_disabled_tests", "--gtest_filter=" + filter}, env,
             timeoutSec);
}

}  // namespace kivtest
