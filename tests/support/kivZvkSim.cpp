/*
 * Runs the zvksim program as a child process and reads back what it wrote. start() forks it with
 * its output sent to a log file and polls until the device socket shows up. After that, control
 * goes out through signals and the faults file, and answers come back as text in the log, which
 * the waiting methods poll. The capture readers parse the files of the capture directory afresh on
 * each call. pid_ ties these together: it is above zero only while there is a child to signal and
 * reap, and stop() resets it.
 */
#include "kivZvkSim.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "IPMIUtils.h"

extern char** environ;

namespace kivtest {

namespace {

const char* const kLibrary = "libipmidev.so";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(line);
  return out;
}

std::vector<uint8_t> unhex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return out;
}

// "key=value" of one blank-separated field.
std::string field(const std::string& line, const std::string& key) {
  // The leading blank keeps a short key from matching the tail of a longer one: "t" must not be
  // found in "ext=5". A key at the very start of the line has no blank before it and is handled
  // below.
  std::string k = " " + key + "=";
  auto pos = line.find(k);
  if (pos == std::string::npos) {
    if (line.rfind(key + "=", 0) != 0) return std::string();
    pos = 0;
    k = key + "=";
  }
  pos += k.size();
  // A detail text may hold blanks, so it runs to the end of the line and has to be the last field.
  auto end = key == "detail" ? std::string::npos : line.find(' ', pos);
  return line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

}  // namespace

bool ipmiDevLoaded() { return dlsym(RTLD_DEFAULT, "kiv_ipmidev_loaded") != nullptr; }

std::string ipmiDevEnv() { return std::string("LD_PRELOAD=") + libPath(kLibrary); }

void useFastIpmiTiming(int deviceSetupMs) {
  ipmi::IPMIUtils::Timing t;
  t.commandPauseMs = 0;
  t.deviceSetupMs = deviceSetupMs;
  t.replyTimeoutMs = 2000;
  ipmi::IPMIUtils::setTiming(t);
}

void ensureIpmiDevPreloaded() {
  if (ipmiDevLoaded()) return;
  // When it cannot be run again it goes on without: the tests that need it fail with a clear
  // message.
  reexecWithPreload(libPath(kLibrary), "KIV_IPMIDEV_REEXEC");
}

ZvkSim::ZvkSim(const ScratchRoot& root) { start(root, Options()); }
ZvkSim::ZvkSim(const ScratchRoot& root, const Options& options) { start(root, options); }
ZvkSim::~ZvkSim() { stop(); }

void ZvkSim::start(const ScratchRoot& root, const Options& options) {
  device_ = options.device.empty() ? root.path("/dev/ipmi0") : options.device;
  capture_ = options.capture.empty() ? root.dir() + "/zvk" : options.capture;
  // The process ID and the low 24 bits of the object's address keep apart the logs of simulators
  // alive on the same root. The faults file takes the same name with the four characters ".log"
  // replaced.
  logFile_ = root.dir() + "/zvksim." + std::to_string(::getpid()) + "." +
             std::to_string(reinterpret_cast<uintptr_t>(this) & 0xFFFFFF) + ".log";
  faultsFile_ = logFile_.substr(0, logFile_.size() - 4) + ".faults";
  std::vector<std::string> args = {binPath("zvksim"), "--device", device_, "--capture", capture_,
                                   "--faults-file", faultsFile_};
  if (options.raw) args.push_back("--raw");
  args.insert(args.end(), options.args.begin(), options.args.end());

  // Everything the child needs is made before fork: this process may have other threads.
  std::vector<std::string> envStore;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) envStore.push_back(*e);  // zvksim is no device client
  // envp and argv point into the strings of envStore and args, so neither vector may change from
  // here to the exec. Both arrays need the closing null pointer.
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const char* logPath = logFile_.c_str();

  pid_ = ::fork();
  if (pid_ < 0) return;
  if (pid_ == 0) {
    // The copies made by dup2 do not inherit O_CLOEXEC, so 1 and 2 stay open in zvksim while fd
    // itself closes.
    int fd = ::open(logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    // execve keeps the signal mask. A signal blocked in the test process would otherwise stay
    // blocked in zvksim, and SIGUSR1, SIGHUP or SIGTERM would go unanswered.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails. write and _exit are used because stdio buffers and exit
    // handlers copied from the parent must not run in the child.
    static const char msg[] = "zvksim could not be started\n";
    ssize_t ignored = ::write(2, msg, sizeof msg - 1);
    (void)ignored;
    ::_exit(127);
  }
  // On a timeout ready_ stays false but pid_ is kept, so the destructor still ends the child.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    struct stat st;
    // zvksim renames its listening socket into place, so a socket node here accepts connections.
    if (::lstat(device_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      ready_ = true;
      return;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has ended and been reaped. Its ID may be given to another process, so no later
      // call may signal it.
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string ZvkSim::output() const { return readFile(logFile_); }

bool ZvkSim::waitForOutput(const std::string& text, int timeoutMs) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (output().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool ZvkSim::ringDoorBell() {
  if (pid_ <= 0) return false;
  ::kill(pid_, SIGUSR1);
  // The number names this ring: the first one waits for "(1)", and the closing bracket keeps that
  // from matching "(10)".
  return waitForOutput("door bell armed (" + std::to_string(++rings_) + ")");
}

bool ZvkSim::setFaults(const std::vector<std::string>& faultArgs) {
  if (pid_ <= 0) return false;
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
  };
  const std::string refused = "; faults unchanged";
  // Refusals carry no number, so a new one shows only as a higher count. The count must be taken
  // before the signal, or a quick refusal would pass for an old one.
  const size_t refusedBefore = count(output(), refused);
  std::string text;
  for (const auto& a : faultArgs) text += a + "\n";
  writeFile(faultsFile_, text);
  ::kill(pid_, SIGHUP);
  // zvksim numbers every load it accepts and says when it refuses one.
  const std::string loaded = "faults loaded (" + std::to_string(faultLoads_ + 1) + ")";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string out = output();
    if (out.find(loaded) != std::string::npos) {
      ++faultLoads_;
      return true;
    }
    if (count(out, refused) > refusedBefore) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

int ZvkSim::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    pid_t w = ::waitpid(pid_, &status, WNOHANG);
    if (w == pid_) break;
    // After five seconds SIGKILL ends the child, and the second waitpid may block because the end
    // is near. The result is then normally 128 + 9 = 137.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  pid_ = -1;
  ready_ = false;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::vector<std::string> ZvkSim::inventories() const {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(capture_.c_str()), ::closedir);
  if (d) {
    while (dirent* e = ::readdir(d.get())) {
      std::string n = e->d_name;
      if (n.rfind("inventory-", 0) == 0 && n.size() > 5 && n.compare(n.size() - 5, 5, ".json") == 0)
        names.push_back(n);
    }
  }
  // readdir promises no order. Sorting as text gives the numeric order because the numbers are
  // zero-padded: inventory-0002 comes before inventory-0010.
  std::sort(names.begin(), names.end());
  std::vector<std::string> docs;
  for (auto& n : names) docs.push_back(readFile(capture_ + "/" + n));
  return docs;
}

// Every line is one event, an empty payload included.
std::vector<std::string> ZvkSim::events() const {
  std::vector<std::string> out;
  std::string text = readFile(capture_ + "/events.jsonl");
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) break;  // a line still being written
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

std::vector<int> eventIds(const std::vector<Json::Value>& events) {
  std::vector<int> out;
  // A null value, such as an event that did not parse, gives 0, so each ID keeps its event's
  // position.
  for (const auto& e : events) out.push_back(e["ID"].asInt());
  return out;
}

std::vector<Json::Value> ZvkSim::eventObjects() const {
  std::vector<Json::Value> out;
  Json::CharReaderBuilder builder;
  for (const auto& line : events()) {
    Json::Value v;
    std::string errors;
    std::istringstream in(line);
    // A failed parse may leave a partial value. Null replaces it, and the entry stays so that
    // indexes match those of events().
    if (!Json::parseFromStream(builder, in, &v, &errors)) v = Json::Value();
    out.push_back(v);
  }
  return out;
}

std::vector<ZvkSim::CommandRecord> ZvkSim::commands() const {
  std::vector<CommandRecord> out;
  for (const auto& line : lines(readFile(capture_ + "/commands.log"))) {
    CommandRecord r;
    r.time = line.substr(0, line.find(' '));
    r.name = field(line, "name");
    r.length = std::strtoul(field(line, "length").c_str(), nullptr, 10);
    r.frames = std::strtoul(field(line, "frames").c_str(), nullptr, 10);
    r.outcome = field(line, "outcome");
    r.detail = field(line, "detail");
    out.push_back(r);
  }
  return out;
}

std::vector<ZvkSim::FrameRecord> ZvkSim::frames() const {
  std::vector<FrameRecord> out;
  for (const auto& line : lines(readFile(capture_ + "/frames.log"))) {
    FrameRecord r;
    r.netfn = static_cast<unsigned>(std::strtoul(field(line, "netfn").c_str(), nullptr, 16));
    r.cmd = static_cast<unsigned>(std::strtoul(field(line, "cmd").c_str(), nullptr, 16));
    r.request = unhex(field(line, "req"));
    std::string rsp = field(line, "rsp");
    // A request without an answer is logged as "none", which unhex could not read.
    r.replied = rsp != "none";
    if (r.replied) r.response = unhex(rsp);
    r.takenInNs = std::strtoll(field(line, "t").c_str(), nullptr, 10);
    out.push_back(r);
  }
  return out;
}

bool ZvkSim::waitForCommands(std::size_t n, int timeoutMs) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (commands().size() >= n) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace kivtest
