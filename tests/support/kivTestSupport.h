#pragma once
// Helpers shared by the tests: a scratch root that KIV_ROOT points at, file writers, and a runner
// for the real programs and stand-ins.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace kivtest {

// The source tree and the build tree this test binary belongs to.
std::string sourceDir();
std::string binaryDir();
// A built program or stand-in (build/bin/NAME) and a built library (build/lib/NAME).
std::string binPath(const std::string& name);
std::string libPath(const std::string& name);
// Fixture files committed under sim/fixtures/.
std::string fixturePath(const std::string& relative);

// A fresh directory under /tmp that KIV_ROOT points at while the object lives. The previous value of
// KIV_ROOT is put back and the directory removed when it goes (unless KIV_KEEP_SCRATCH is set).
class ScratchRoot {
 public:
  ScratchRoot();
  ~ScratchRoot();
  ScratchRoot(const ScratchRoot&) = delete;
  ScratchRoot& operator=(const ScratchRoot&) = delete;

  const std::string& dir() const { return dir_; }
  // Absolute system path as seen inside the root ("/opt/orxkiv/x" -> "<dir>/opt/orxkiv/x").
  std::string path(const std::string& absolute) const;
  // Writes a file at a system path inside the root, creating parent directories.
  void write(const std::string& absolute, const std::string& content, int mode = 0644) const;
  // Replaces a file that a running reader may open at any moment (see replaceFile).
  void replace(const std::string& absolute, const std::string& content, int mode = 0644) const;
  void mkdir(const std::string& absolute) const;
  bool exists(const std::string& absolute) const;
  std::string read(const std::string& absolute) const;

 private:
  std::string dir_;
  std::string previous_;
  bool hadPrevious_ = false;
};

struct RunResult {
  int status = -1;       // exit status, or 128 + signal
  std::string output;    // stdout and stderr together
};

// Runs argv (argv[0] a path) with extra environment entries "NAME=value", waits at most timeoutSec.
RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
              int timeoutSec = 60);
// As run, but `beforeStart` is called with the child's process ID before the program starts (for
// tests that must prepare files named after it).
RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              int timeoutSec, const std::function<void(pid_t)>& beforeStart);

// Runs `body` in a forked child of this test process and waits at most timeoutSec; the child ends
// with body's result (or the status of its own exit()). For units that are created once per process
// (configuration, logger): each child builds them afresh. Only for single-threaded test processes.
RunResult runInChild(const std::function<int()>& body, int timeoutSec = 60);

// One message recorded by sim/syslogrec: ident, "facility.level" (as "user.info") and the message
// with the recorder's escapes undone.
struct SyslogLine {
  std::string ident;
  std::string priority;
  std::string message;
};
// "LD_PRELOAD=..." of the recorder, for the environment of a child program run with run().
std::string syslogRecorderPreload();
// The messages recorded in `path` (by default the recorder's file under the current KIV_ROOT).
std::vector<SyslogLine> readSyslog(const std::string& path = std::string());

// Whole file contents; empty when it cannot be read.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content, int mode = 0644);
// Writes a new file beside `path` and renames it into place: a reader opening the path meanwhile
// finds the old contents or the new, never an empty or half-written file.
void replaceFile(const std::string& path, const std::string& content, int mode = 0644);
void makeDirs(const std::string& path);

// Runs this test binary again from the start with `library` first in LD_PRELOAD, once only: the
// second run has `onceVariable` set and returns here at once (when the library cannot be preloaded
// the tests report it instead of looping). Returns when the binary cannot be run again.
void reexecWithPreload(const std::string& library, const char* onceVariable);

// ---- ESXi command stand-ins (sim/bin/localcli, sim/bin/vim-cmd) ----

// Puts sim/bin first on PATH for this process and its children (idempotent).
void useSimBin();
// Copies the committed fixtures sim/fixtures/localcli/*.txt into the root's sim/localcli/, where the
// localcli stand-in reads them.
void installLocalcliFixtures(const ScratchRoot& root);
// One fixture of the localcli stand-in, by its base name ("hardware_pci_list").
void setLocalcliFixture(const ScratchRoot& root, const std::string& base, const std::string& content);
// Makes the localcli stand-in exit with `status` for one command (base name) or, with an empty base,
// for every command.
void setLocalcliStatus(const ScratchRoot& root, const std::string& base, int status);
// Makes the localcli stand-in hang for `seconds` before it answers one command (base name); 0 or
// less answers at once again.
void setLocalcliDelay(const ScratchRoot& root, const std::string& base, int seconds);
// The process ID the last hanging call of that command wrote, or -1 when none has hung yet.
int localcliHangingPid(const ScratchRoot& root, const std::string& base);
// The calls recorded by the localcli stand-in, one shell-quoted argument line each.
std::vector<std::string> localcliCalls(const ScratchRoot& root);
// Installs the vim-cmd stand-in at the root's /bin/vim-cmd, exiting with `exitStatus`.
void installFakeVimCmd(const ScratchRoot& root, int exitStatus = 0);
std::vector<std::string> vimCmdCalls(const ScratchRoot& root);

// One scratch root for the whole test process, made on first use, for units that fix their paths
// once per process (install paths, logger). Its kiv.conf sends the main log (level Info) and the
// debug log (on) to files inside it, which the two readers below return.
const ScratchRoot& processRoot();
void writeFileLogConfig(const ScratchRoot& root);
std::string mainLogOf(const ScratchRoot& root);
std::string debugLogOf(const ScratchRoot& root);

}  // namespace kivtest

namespace kivtest {

// Runs the tests of this very binary that match `filter`, DISABLED_ ones included, in a fresh
// process with extra environment entries: for state that a process sets only once (and for
// LD_LIBRARY_PATH, which the dynamic loader reads only at start).
RunResult runSelf(const std::string& filter, const std::vector<std::string>& env = {},
                  int timeoutSec = 60);

}  // namespace kivtest

// SMBIOS device files from descriptions (smbiosgen).
#include "kivTestSmbios.h"
