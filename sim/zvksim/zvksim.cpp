// zvksim: the management controller's side of the Kivoran IPMI transport, for tests, the demo and
// anyone developing against the controller.
//
// It listens on a Unix socket at the device node (libipmidev.so in the product turns the product's
// open/ioctl calls into messages on it), reassembles the 60-byte OEM command frames (net function
// 0x3A, command 0x80) into commands, checks every frame, answers each with the 4-byte reply the
// transport expects, answers the door bell (command 0x81) and writes what it received into a capture
// directory (see usage()). Faults can be injected from the command line.
//
// Like a controller, it follows a command by its transfer handle, not by the host's descriptor: a
// command whose device was closed between frames may go on from another open, as a client that opens
// the device for each request (ipmitool raw) sends it. It also answers Get Device ID for clients that
// ask who they talk to, and any other request it does not serve with "invalid command".
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ipmisim_wire.h"
#include "kivPath.h"

namespace {

constexpr uint8_t kNetFnOem = 0x3A;
constexpr uint8_t kCmdFrame = 0x80;
constexpr uint8_t kCmdDoorBell = 0x81;
constexpr uint8_t kCmdDoorBellTyped = 0x82;
// A first frame holds a 2-byte handle, a width byte of 0x14, a 20-byte name and a 4-byte length,
// 27 bytes in all, which leaves 33 of the 60 for stream data. A continuation frame has just the
// handle and a width byte of 0, so its data starts at 3 and 57 bytes fit. Offset plus size must
// stay 60 in both cases, because frame() indexes a buffer it has checked for exactly that length.
constexpr size_t kFrameSize = 60;
constexpr uint8_t kNameWidth = 0x14;
constexpr size_t kFirstDataOffset = 27;
constexpr size_t kFirstDataSize = 33;
constexpr size_t kNextDataOffset = 3;
constexpr size_t kNextDataSize = 57;

// Transfer statuses the controller answers with (the sender's texts name them).
constexpr uint8_t kStatusDone = 0;
constexpr uint8_t kStatusMore = 1;    // input data is not complete: send the next frame
constexpr uint8_t kStatusFailed = 2;  // command failed
constexpr uint8_t kStatusIndex = 3;   // error in index (handle or sequence)
// Answered when the command name is neither WriteInventory nor QuillPost.
constexpr uint8_t kStatusUnsupported = 5;
// Answered when the declared length is above --max-length.
constexpr uint8_t kStatusTooLong = 8;

constexpr uint8_t kNetFnApp = 0x06;
constexpr uint8_t kCmdGetDeviceId = 0x01;

// The answer to Get Device ID, completion code first: the BMC's address as device ID, revision 1,
// firmware 2.16 in normal operation, IPMI 2.0; no additional device support, as the controller serves
// none of those commands (no sensors, SDR, SEL or FRU); manufacturer 32473 (the IANA number for
// documentation and examples, so no real maker is claimed); product 2290h, the JQ 2290 server the
// scratch root describes; no auxiliary firmware revision.
constexpr uint8_t kDeviceId[16] = {0x00, 0x20, 0x01, 0x02, 0x16, 0x02, 0x00, 0xD9,
                                   0x7E, 0x00, 0x90, 0x22, 0x00, 0x00, 0x00, 0x00};

// The completion code comes before the reply data. A frame that was understood gets kCcOk followed
// by a transfer status from the list above, so a rejected command still carries kCcOk; a frame of
// the wrong length gets kCcBadLength and nothing after it.
constexpr uint8_t kCcOk = 0x00;
constexpr uint8_t kCcInvalidCommand = 0xC1;
constexpr uint8_t kCcBadLength = 0xC7;

// The ranges and defaults in this text repeat what Options, parseOptions() and parseFault()
// enforce, so a change there has to be made here too.
const char* const kUsage =
    "Usage: zvksim [OPTION]...\n"
    "Simulated management controller (ZVK) for the Kivoran IPMI transport.\n"
    "\n"
    "Serves a Unix socket at the IPMI device node; a process loaded with libipmidev.so talks to it\n"
    "through the ordinary open/ioctl/select/close calls of the Linux IPMI driver.\n"
    "\n"
    "Options:\n"
    "  --device PATH        socket node to serve (default: $KIV_ROOT/dev/ipmi0)\n"
    "  --capture DIR        capture directory, created when missing\n"
    "                       (default: $KIV_ROOT/zvk, or ./zvk-capture without KIV_ROOT)\n"
    "  --raw                also write every request and reply to frames.log\n"
    "  --doorbell           arm the door bell at start (SIGUSR1 arms it again)\n"
    "  --exit-status N      exit-status byte of the reply to a command's last frame (default 0)\n"
    "  --max-length N       largest declared payload stream accepted (default 16777216)\n"
    "  --resume-ms MS       keep a command whose device was closed between frames waiting MS ms\n"
    "                       for its next frame, from any open of the device (default 2000;\n"
    "                       0 abandons it at the close)\n"
    "  -v, --verbose        report every command on standard error\n"
    "  -h, --help           show this text\n"
    "\n"
    "Faults (frames are counted from 1 within a command; the frame K of --error-cc, --error-cc-data,\n"
    "--short-reply and --empty-reply may be \"last\", the frame that completes the command's stream,\n"
    "and a command that meets one of these four is recorded aborted, its payload not captured):\n"
    "  --fail-frame K:S     answer frame K with transfer status S (3-255); the command ends there\n"
    "  --last-status S      answer a command's last frame with status S (1 or 2) instead of 0\n"
    "  --error-cc CC[:K]    answer frame K (default 1) with completion code CC and no data\n"
    "  --error-cc-data CC[:K]  answer frame K (default 1) with completion code CC followed by the\n"
    "                       4-byte reply the frame would have had\n"
    "  --short-reply N[:K]  answer frame K (default 1) with completion code 00 and only the first N\n"
    "                       (0-3) bytes of its 4-byte reply\n"
    "  --empty-reply K      answer frame K with a response without any data, not even the\n"
    "                       completion code\n"
    "  --delay MS[:K]       answer frame K (default every frame) only after MS milliseconds\n"
    "  --no-reply K         never answer frame K\n"
    "  --fault-name NAME    apply the faults only to commands named NAME\n"
    "  --fault-nth N        apply the faults only to the N-th (matching) command\n"
    "  --faults-file PATH   read fault options from PATH at start and again on SIGHUP, which\n"
    "                       replaces all faults (an empty or missing file clears them)\n"
    "\n"
    "Capture directory:\n"
    "  inventory-NNNN.json  each accepted \"WriteInventory\" payload as received, NUL stripped\n"
    "  events.jsonl         each accepted \"QuillPost\" payload, one a line, in order of arrival\n"
    "  commands.log         one line per completed or aborted command:\n"
    "                       TIME name=NAME length=N frames=N outcome=WORD [detail=TEXT]\n"
    "                       outcome: accepted, failed, aborted, rejected, abandoned\n"
    "  frames.log           (--raw) netfn=HH cmd=HH req=HEX rsp=HEX|none t=NS, one line per request\n"
    "                       (t: when it was taken in, CLOCK_MONOTONIC nanoseconds)\n"
    "\n"
    "Besides the OEM commands it answers Get Device ID (net function 06h, command 01h); any other\n"
    "request is answered with completion code C1h (invalid command) and reported on standard error.\n"
    "\n"
    "Signals: SIGUSR1 arms the door bell for one poll; SIGHUP reloads the faults file;\n"
    "SIGTERM or SIGINT flushes the capture and exits.\n"
    "Exit status: 0 after SIGTERM/SIGINT, 1 on a run-time error, 2 on a usage error.\n";

// The frame number that stands for the frame completing a command's stream.
constexpr unsigned kLastFrame = 0xFFFFFFFFu;

// Injected faults; a frame number of 0 means "not set". Frames are counted from 1 within a command.
struct Faults {
  // No "last" for this one: parseFault() takes a plain number here and frame() compares it
  // directly with the frame count, without atFrame().
  unsigned failFrame = 0;
  uint8_t failStatus = 0;
  // -1 means not set; frame() tests for a value above 0.
  int lastStatus = -1;
  unsigned errorCcFrame = 0;
  uint8_t errorCc = 0;
  unsigned errorCcDataFrame = 0;
  uint8_t errorCcData = 0;
  unsigned shortReplyFrame = 0;
  uint8_t shortReplyBytes = 0;
  unsigned emptyReplyFrame = 0;
  long delayMs = 0;
  unsigned delayFrame = 0;  // 0 with delayMs > 0: every frame
  unsigned noReplyFrame = 0;
  std::string faultName;
  // 0 applies the faults to each matching command; otherwise it is compared with
  // Simulator::matchingSeen_.
  unsigned long faultNth = 0;
};

struct Options {
  std::string device;
  std::string capture;
  bool raw = false;
  bool doorbell = false;
  bool verbose = false;
  uint8_t exitStatus = 0;
  // Bounds the memory one command can claim, since frame() reserves the whole declared length when
  // the first frame arrives.
  uint64_t maxLength = 16u * 1024 * 1024;
  long resumeMs = 2000;
  std::string faultsFile;
  Faults faults;
};

// Exits with status 2 and does not return, so callers go on without checking anything after it.
[[noreturn]] void usageError(const std::string& msg) {
  std::fprintf(stderr, "zvksim: %s (see --help)\n", msg.c_str());
  std::exit(2);
}

// Accepts decimal or 0x-prefixed hexadecimal digits and nothing else: no sign, no blanks, no
// suffix. `out` is written only on success. A bare "0x" is not longer than two characters, so it
// is read as decimal and fails on the 'x'.
bool parseUnsigned(const std::string& text, unsigned long long max, unsigned long long& out) {
  if (text.empty() || text.size() > 20) return false;
  unsigned long long v = 0;
  int base = 10;
  size_t i = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  for (; i < text.size(); ++i) {
    char c = text[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    v = v * static_cast<unsigned long long>(base) + static_cast<unsigned long long>(d);
    // Checked after each digit, so v is at most max before the next multiplication. The callers
    // pass no max above 0xFFFFFFFF, which keeps v * 16 + 15 well inside 64 bits.
    if (v > max) return false;
  }
  out = v;
  return true;
}

// "A:B" or "A" (when the second half is optional).
bool splitPair(const std::string& text, std::string& a, std::string& b) {
  // The result tells whether a colon was there. Without one the whole text goes to `a` and `b` is
  // emptied, so "0xC0" gives false with a = "0xC0", while "0xC0:" gives true with an empty `b`,
  // which the number parsers then refuse.
  auto colon = text.find(':');
  if (colon == std::string::npos) {
    a = text;
    b.clear();
    return false;
  }
  a = text.substr(0, colon);
  b = text.substr(colon + 1);
  return true;
}

// Has to name the same options as parseFault(): the command line and the faults file both ask here
// first whether a word is a fault option.
bool isFaultOption(const std::string& a) {
  return a == "--fail-frame" || a == "--last-status" || a == "--error-cc" || a == "--error-cc-data" ||
         a == "--short-reply" || a == "--empty-reply" || a == "--delay" || a == "--no-reply" ||
         a == "--fault-name" || a == "--fault-nth";
}

// A frame number K >= 1, or "last".
bool parseFrame(const std::string& text, unsigned& frame) {
  if (text == "last") {
    frame = kLastFrame;
    return true;
  }
  unsigned long long n = 0;
  // The limit is one below kLastFrame, so a number typed by the user cannot be taken for the
  // "last" marker.
  if (!parseUnsigned(text, kLastFrame - 1ull, n) || n == 0) return false;
  frame = static_cast<unsigned>(n);
  return true;
}

// Whether a fault set for frame `set` applies to frame k.
bool atFrame(unsigned set, unsigned k, bool last) { return set != 0 && (set == k || (set == kLastFrame && last)); }

// One fault option and its value into `f`; the error text, empty when it parsed.
std::string parseFault(const std::string& a, const std::string& v, Faults& f) {
  unsigned long long n = 0;
  std::string x, y;
  if (a == "--fail-frame") {
    unsigned long long k = 0;
    // Statuses 0 to 2 are refused here because they belong to the normal course of a command or to
    // --last-status. "3:8" makes frame 3 answer with status 8.
    if (!splitPair(v, x, y) || !parseUnsigned(x, 0xFFFFFFFFull, k) || k == 0 ||
        !parseUnsigned(y, 255, n) || n <= 2)
      return "--fail-frame wants K:S with a frame K >= 1 and a status S of 3-255";
    f.failFrame = static_cast<unsigned>(k);
    f.failStatus = static_cast<uint8_t>(n);
  } else if (a == "--last-status") {
    if (!parseUnsigned(v, 2, n) || n == 0) return "--last-status wants 1 or 2";
    f.lastStatus = static_cast<int>(n);
  } else if (a == "--error-cc" || a == "--error-cc-data") {
    bool pair = splitPair(v, x, y);
    if (!parseUnsigned(x, 255, n) || n == 0)
      return a + " wants a non-zero completion code CC[:K]";
    // Without ":K" the fault falls on frame 1. The frame has to be set even then, since 0 in
    // Faults means that the fault is off.
    unsigned frame = 1;
    if (pair && !parseFrame(y, frame)) return a + " wants a frame K >= 1 or last";
    if (a == "--error-cc") {
      f.errorCc = static_cast<uint8_t>(n);
      f.errorCcFrame = frame;
    } else {
      f.errorCcData = static_cast<uint8_t>(n);
      f.errorCcDataFrame = frame;
    }
  } else if (a == "--short-reply") {
    bool pair = splitPair(v, x, y);
    // 0 is a valid count: the reply is then the completion code alone.
    if (!parseUnsigned(x, 3, n)) return "--short-reply wants N[:K] with N 0-3";
    f.shortReplyBytes = static_cast<uint8_t>(n);
    f.shortReplyFrame = 1;
    if (pair && !parseFrame(y, f.shortReplyFrame)) return "--short-reply wants a frame K >= 1 or last";
  } else if (a == "--empty-reply") {
    if (!parseFrame(v, f.emptyReplyFrame)) return "--empty-reply wants a frame K >= 1 or last";
  } else if (a == "--delay") {
    bool pair = splitPair(v, x, y);
    if (!parseUnsigned(x, 3600000, n) || n == 0) return "--delay wants MS[:K] with MS 1-3600000";
    f.delayMs = static_cast<long>(n);
    if (pair) {
      if (!parseUnsigned(y, 0xFFFFFFFFull, n) || n == 0) return "--delay wants a frame K >= 1";
      f.delayFrame = static_cast<unsigned>(n);
    }
  } else if (a == "--no-reply") {
    if (!parseUnsigned(v, 0xFFFFFFFFull, n) || n == 0) return "--no-reply wants a frame K >= 1";
    f.noReplyFrame = static_cast<unsigned>(n);
  } else if (a == "--fault-name") {
    f.faultName = v;
  } else if (a == "--fault-nth") {
    if (!parseUnsigned(v, 0xFFFFFFFFull, n) || n == 0) return "--fault-nth wants N >= 1";
    f.faultNth = static_cast<unsigned long>(n);
  } else {
    return "unknown fault option '" + a + "'";
  }
  return std::string();
}

// The faults of a faults file: fault options and values separated by white space.
std::string parseFaultsText(const std::string& text, Faults& f) {
  std::istringstream in(text);
  std::vector<std::string> words;
  std::string w;
  while (in >> w) words.push_back(w);
  // Parsed into a fresh set and copied to `f` at the end, so a mistake anywhere in the text leaves
  // the caller's faults as they were. An empty text gives a default set, which is how an empty
  // file clears the faults.
  Faults parsed;
  for (size_t i = 0; i < words.size(); ++i) {
    if (!isFaultOption(words[i])) return "unknown fault option '" + words[i] + "'";
    if (i + 1 >= words.size()) return "fault option " + words[i] + " needs a value";
    std::string error = parseFault(words[i], words[i + 1], parsed);
    if (!error.empty()) return error;
    // Skips the value just used; the loop's own increment then moves on to the next option.
    ++i;
  }
  f = parsed;
  return std::string();
}

Options parseOptions(int argc, char** argv) {
  Options o;
  // Takes `i` by reference and moves it onto the value, so the loop does not read the value as an
  // option. The value is taken as it stands, even when it begins with a dash.
  auto value = [&](int& i, const std::string& opt) -> std::string {
    if (i + 1 >= argc) usageError("option " + opt + " needs a value");
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    unsigned long long n = 0;
    std::string x, y;
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "--device") {
      o.device = value(i, a);
      if (o.device.empty()) usageError("--device wants a path");
    } else if (a == "--capture") {
      o.capture = value(i, a);
      if (o.capture.empty()) usageError("--capture wants a directory");
    } else if (a == "--raw") {
      o.raw = true;
    } else if (a == "--doorbell") {
      o.doorbell = true;
    } else if (a == "-v" || a == "--verbose") {
      o.verbose = true;
    } else if (a == "--exit-status") {
      if (!parseUnsigned(value(i, a), 255, n)) usageError("--exit-status wants a number 0-255");
      o.exitStatus = static_cast<uint8_t>(n);
    } else if (a == "--max-length") {
      if (!parseUnsigned(value(i, a), 0xFFFFFFFFull, n) || n == 0)
        usageError("--max-length wants a number 1-4294967295");
      o.maxLength = n;
    } else if (a == "--resume-ms") {
      if (!parseUnsigned(value(i, a), 3600000, n)) usageError("--resume-ms wants a number 0-3600000");
      o.resumeMs = static_cast<long>(n);
    } else if (a == "--faults-file") {
      o.faultsFile = value(i, a);
      if (o.faultsFile.empty()) usageError("--faults-file wants a path");
    } else if (isFaultOption(a)) {
      if (i + 1 >= argc) usageError("option " + a + " needs a value");
      std::string error = parseFault(a, argv[++i], o.faults);
      if (!error.empty()) usageError(error);
    } else {
      usageError("unknown option '" + a + "'");
    }
  }
  // Defaults that depend on the environment are filled in after the loop. The empty string can
  // stand for "not given" because the loop refuses an empty value for both options.
  if (o.device.empty()) o.device = kivpath::rooted(kivpath::kIpmiDevice);
  if (o.capture.empty()) {
    std::string root = kivpath::root();
    o.capture = root.empty() ? std::string("zvk-capture") : root + "/zvk";
  }
  return o;
}

// ---- small helpers ----

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) {
      int f = fd;
      fd = -1;
      ::close(f);
    }
  }
};

std::string hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

// Local wall-clock time with milliseconds, for the log lines. The nanoseconds are cut, not
// rounded: 45678901 ns becomes ".045".
std::string nowText() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  localtime_r(&ts.tv_sec, &t);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &t);
  std::snprintf(buf + n, sizeof buf - n, ".%03ld", ts.tv_nsec / 1000000);
  return buf;
}

// Clock for all due times (late replies and waiting commands). It is steady, so setting the system
// time neither shortens nor stretches a delay.
int64_t monoMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Goes on after partial writes and interrupted calls until all n bytes are out. On false, errno
// tells why, but part of the data may already be in the file.
bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool makeDirs(const std::string& path) {
  // Starts at 1 so that the leading slash of an absolute path does not give an empty prefix.
  // "/a/b" creates "/a" at pos 2 and "/a/b" at the end.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') {
      std::string prefix = path.substr(0, pos);
      if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  }
  // mkdir also reports EEXIST for a plain file, so the last component is checked to be a
  // directory.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Built byte by byte, so neither the alignment of p nor the host's byte order matters. The bytes
// 2C 01 00 00 give 300.
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

bool allZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// ---- the capture directory ----

class Capture {
 public:
  bool open(const Options& o) {
    dir_ = o.capture;
    if (!makeDirs(dir_)) {
      std::fprintf(stderr, "zvksim: cannot create capture directory %s: %s\n", dir_.c_str(),
                   std::strerror(errno));
      return false;
    }
    // Append mode keeps what earlier runs logged and adds to it.
    events_ = Fd(::open((dir_ + "/events.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    commands_ = Fd(::open((dir_ + "/commands.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (events_.fd < 0 || commands_.fd < 0) {
      std::fprintf(stderr, "zvksim: cannot write in capture directory %s: %s\n", dir_.c_str(),
                   std::strerror(errno));
      return false;
    }
    if (o.raw) {
      int fd = ::open((dir_ + "/frames.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd < 0) {
        std::fprintf(stderr, "zvksim: cannot write %s/frames.log: %s\n", dir_.c_str(), std::strerror(errno));
        return false;
      }
      frames_ = Fd(fd);
    }
    // Never overwrite what an earlier run captured: go on after the highest number present.
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir_.c_str()), ::closedir);
    if (d) {
      while (dirent* e = ::readdir(d.get())) {
        unsigned n = 0;
        char tail[8] = {0};
        // The pattern stops one letter short of "json" and reads that letter into `tail`, because
        // sscanf only counts conversions: a result of 2 shows that the text after the number
        // matched as well. With inventory-0003.json and inventory-0007.json present the count
        // becomes 7 and the next file is 0008. Temporary names start with a dot and do not match.
        if (std::sscanf(e->d_name, "inventory-%u.jso%1s", &n, tail) == 2 && n >= inventoryCount_)
          inventoryCount_ = n;
      }
    }
    return true;
  }

  bool inventory(const std::string& doc) {
    char name[64];
    // The number is used up even if the write fails, so a failed document leaves a gap in the
    // sequence.
    std::snprintf(name, sizeof name, "inventory-%04u.json", ++inventoryCount_);
    // Written under a temporary name and renamed, so a reader never sees half a document.
    std::string tmp = dir_ + "/." + name + ".tmp";
    std::string final = dir_ + "/" + name;
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // fsync comes before the rename, so the final name does not appear until the contents have
    // been handed to the disk. On failure the caller answers the host with a failed status.
    if (fd.fd < 0 || !writeAll(fd.fd, doc.data(), doc.size()) || ::fsync(fd.fd) != 0) {
      std::fprintf(stderr, "zvksim: cannot write %s: %s\n", final.c_str(), std::strerror(errno));
      return false;
    }
    fd.reset();
    if (::rename(tmp.c_str(), final.c_str()) != 0) {
      std::fprintf(stderr, "zvksim: cannot rename %s: %s\n", final.c_str(), std::strerror(errno));
      return false;
    }
    return true;
  }

  // Text and newline are joined first so that the line goes out in one write when the system takes
  // it whole.
  bool event(const std::string& text) {
    std::string line = text + "\n";
    return writeAll(events_.fd, line.data(), line.size());
  }

  // A log line that cannot be written is reported but does not change the command's outcome.
  void command(const std::string& line) {
    std::string l = nowText() + " " + line + "\n";
    if (!writeAll(commands_.fd, l.data(), l.size()))
      std::fprintf(stderr, "zvksim: cannot write commands.log: %s\n", std::strerror(errno));
  }

  // frames_ is opened only with --raw, so an open descriptor doubles as the flag.
  bool raw() const { return frames_.fd >= 0; }
  void frame(const std::string& line) {
    if (frames_.fd < 0) return;
    framesBuf_ += line;
    framesBuf_ += '\n';
    // Limits the buffer within one poll round; the main loop flushes it at the end of each round
    // anyway.
    if (framesBuf_.size() > 64 * 1024) flush();
  }
  void flush() {
    if (frames_.fd >= 0 && !framesBuf_.empty()) {
      if (!writeAll(frames_.fd, framesBuf_.data(), framesBuf_.size()))
        std::fprintf(stderr, "zvksim: cannot write frames.log: %s\n", std::strerror(errno));
      framesBuf_.clear();
    }
  }

 private:
  std::string dir_;
  Fd events_, commands_, frames_;
  std::string framesBuf_;
  unsigned inventoryCount_ = 0;
};

// ---- connections and commands ----

struct Command {
  bool active = false;
  std::string name;
  uint32_t declared = 0;
  std::string stream;
  unsigned frames = 0;
  // The handle given out in the last reply. The next frame must bring it back, and adopt() finds a
  // waiting command by it.
  uint16_t expectHandle = 0;
  bool faulty = false;  // the injected faults apply to this command
};

// A reply held back until dueMs. Entries are released from the front only, so a later entry waits
// for the ones before it even when its own time has come.
struct Pending {
  int64_t dueMs;
  std::string bytes;  // complete response message; empty: nothing to send
};

struct Client {
  Fd fd;
  // Received bytes not yet handled; between reads it holds at most the beginning of an incomplete
  // message.
  std::string in;
  std::string out;
  std::deque<Pending> delayed;
  Command cmd;
  // Set instead of erasing the client on the spot, because the main loop still matches clients_ by
  // index with its poll list. The loop removes dead clients once the round's work is done.
  bool dead = false;
};

// A command whose device was closed between frames, waiting for its next frame.
struct Orphan {
  int64_t dueMs;
  Command cmd;
};

// A single-threaded server around one poll loop. Bytes go from readClient() to handle(), which
// sends command frames through frame() and everything else to fixed answers; queue() wraps the
// answer in a message and flushOut() sends it. A command belongs either to a client or to
// orphans_, and it moves between the two through closeClient() and adopt().
class Simulator {
 public:
  explicit Simulator(const Options& o) : opt_(o), faults_(o.faults) {}

  int run();

 private:
  bool listenOnDevice();
  void accept();
  void readClient(Client& c);
  void handle(Client& c, const ipmisim_hdr& h, const uint8_t* data);
  void frame(Client& c, const uint8_t* f, size_t len, std::string& rsp, bool& noReply, long& delay);
  void endCommand(Client& c, const char* outcome, const std::string& detail);
  void record(Command& cmd, const char* outcome, const std::string& detail);
  void closeClient(Client& c);
  bool adopt(Client& c, uint16_t handle);
  void expireOrphans(bool all);
  void signal();
  void queue(Client& c, const ipmisim_hdr& req, const std::string& rspData, bool noReply, long delay);
  void flushOut(Client& c);

  void reloadFaults();

  // A reference, so the Options object must outlive the simulator, as it does in main(). faults_
  // is a copy because SIGHUP replaces it.
  const Options& opt_;
  Faults faults_;
  unsigned long faultLoads_ = 0;
  unsigned long rings_ = 0;
  Capture cap_;
  Fd listen_;
  Fd sig_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::deque<Orphan> orphans_;
  bool armed_ = false;
  bool stop_ = false;
  // Shared by all connections, so commands in progress side by side get different handles and
  // adopt() can tell them apart.
  uint16_t nextHandle_ = 0x1000;
  unsigned long commandsSeen_ = 0;
  unsigned long matchingSeen_ = 0;
  // Device and inode of our own socket node, noted after the rename so that run() removes the node
  // at exit only if it is still this one.
  dev_t devDev_ = 0;
  ino_t devIno_ = 0;
};

bool Simulator::listenOnDevice() {
  const std::string& path = opt_.device;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string tmp = path + ".zvksim." + std::to_string(::getpid());
  // The temporary name is the longer of the two, so this one check covers both strcpy calls below.
  if (tmp.size() >= sizeof sa.sun_path) {
    std::fprintf(stderr, "zvksim: device path too long for a socket: %s\n", path.c_str());
    return false;
  }
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && !makeDirs(path.substr(0, slash))) {
    std::fprintf(stderr, "zvksim: cannot create %s: %s\n", path.substr(0, slash).c_str(), std::strerror(errno));
    return false;
  }
  struct stat st;
  // lstat, not stat: a symbolic link at this path is seen as a link and refused rather than
  // followed.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      std::fprintf(stderr, "zvksim: %s exists and is not a socket; refusing to replace it\n", path.c_str());
      return false;
    }
    Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    std::strcpy(sa.sun_path, path.c_str());
    // A socket node outlives the process that made it. If somebody accepts the connection, the
    // node is in use and we stop; if the connection is refused, it was left behind by an earlier
    // run and the rename below replaces it.
    if (probe.fd >= 0 && ::connect(probe.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      std::fprintf(stderr, "zvksim: another controller already serves %s\n", path.c_str());
      return false;
    }
  }
  // Non-blocking, because accept() loops until no connection is waiting and would otherwise hang
  // on the last call.
  listen_ = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listen_.fd < 0) {
    std::fprintf(stderr, "zvksim: socket: %s\n", std::strerror(errno));
    return false;
  }
  ::unlink(tmp.c_str());
  std::strcpy(sa.sun_path, tmp.c_str());
  if (::bind(listen_.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_.fd, 64) != 0) {
    std::fprintf(stderr, "zvksim: cannot listen on %s: %s\n", tmp.c_str(), std::strerror(errno));
    ::unlink(tmp.c_str());
    return false;
  }
  // Bound and listening under a temporary name, then renamed: whoever sees the node can connect.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "zvksim: cannot place the socket at %s: %s\n", path.c_str(), std::strerror(errno));
    ::unlink(tmp.c_str());
    return false;
  }
  if (::lstat(path.c_str(), &st) == 0) {
    devDev_ = st.st_dev;
    devIno_ = st.st_ino;
  }
  return true;
}

void Simulator::accept() {
  for (;;) {
    int fd = ::accept4(listen_.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        std::fprintf(stderr, "zvksim: accept: %s\n", std::strerror(errno));
      return;
    }
    auto c = std::make_unique<Client>();
    c->fd = Fd(fd);
    clients_.push_back(std::move(c));
  }
}

void Simulator::endCommand(Client& c, const char* outcome, const std::string& detail) {
  record(c.cmd, outcome, detail);
}

// The one place where a command ends, whatever the outcome. It writes the log line and then clears
// cmd, so callers have to build their detail text from cmd beforehand; afterwards a further
// continuation frame finds no command in progress.
void Simulator::record(Command& cmd, const char* outcome, const std::string& detail) {
  std::string line = "name=" + cmd.name + " length=" + std::to_string(cmd.declared) +
                     " frames=" + std::to_string(cmd.frames) + " outcome=" + outcome;
  if (!detail.empty()) line += " detail=" + detail;
  cap_.command(line);
  if (opt_.verbose) std::fprintf(stderr, "zvksim: %s\n", line.c_str());
  cmd = Command();
}

// The device of a connection went away. A command it left between frames waits for its next frame
// (the host may open the device again for it) until the resume time runs out.
void Simulator::closeClient(Client& c) {
  c.dead = true;
  if (!c.cmd.active) return;
  if (opt_.resumeMs == 0) {
    endCommand(c, "abandoned", "device closed after frame " + std::to_string(c.cmd.frames));
    return;
  }
  orphans_.push_back(Orphan{monoMs() + opt_.resumeMs, std::move(c.cmd)});
  // Moving the struct copies the plain bool, so `active` would still be true here; without this
  // reset the command would exist twice and be ended twice.
  c.cmd = Command();
}

// A continuation frame on a connection without a command: the command left by a closed device that
// handed out this handle goes on here.
bool Simulator::adopt(Client& c, uint16_t handle) {
  for (auto it = orphans_.begin(); it != orphans_.end(); ++it) {
    // The handle given in the last reply identifies the command. The match leaves orphans_, so it
    // can neither expire nor be adopted a second time.
    if (it->cmd.expectHandle != handle) continue;
    c.cmd = std::move(it->cmd);
    orphans_.erase(it);
    return true;
  }
  return false;
}

// With `all` set, at shutdown, the due time is ignored and each waiting command is recorded as
// abandoned.
void Simulator::expireOrphans(bool all) {
  int64_t now = monoMs();
  for (auto it = orphans_.begin(); it != orphans_.end();) {
    if (all || it->dueMs <= now) {
      record(it->cmd, "abandoned", "device closed after frame " + std::to_string(it->cmd.frames));
      it = orphans_.erase(it);
    } else {
      ++it;
    }
  }
}

// One command frame. Sets rsp to the reply data (completion code first).
void Simulator::frame(Client& c, const uint8_t* f, size_t len, std::string& rsp, bool& noReply, long& delay) {
  // The five bytes of a frame reply: completion code, transfer status, handle with the low byte
  // first, exit status. The first frame of a longer command, answered with handle 0x1000, gives 00
  // 01 00 10 00.
  auto reply = [&](uint8_t status, uint16_t handle, uint8_t exitStatus) {
    rsp.assign(1, char(kCcOk));
    rsp.push_back(char(status));
    rsp.push_back(char(handle & 0xFF));
    rsp.push_back(char(handle >> 8));
    rsp.push_back(char(exitStatus));
  };
  // Refuses the frame and ends the command with it: the reply carries handle 0 and exit status 1,
  // and the host has to start again with a first frame. The detail text is built before
  // endCommand(), which clears c.cmd.
  auto reject = [&](uint8_t status, const std::string& why) {
    if (!c.cmd.active) {
      c.cmd.name = c.cmd.name.empty() ? "-" : c.cmd.name;
    }
    c.cmd.frames++;
    std::string detail = "frame " + std::to_string(c.cmd.frames) + ": " + why;
    reply(status, 0, 1);
    std::fprintf(stderr, "zvksim: rejected %s %s\n", c.cmd.name.c_str(), detail.c_str());
    endCommand(c, "rejected", detail);
  };

  // Must come first, since everything below reads fixed offsets up to byte 59. A command in
  // progress on this connection ends here too.
  if (len != kFrameSize) {
    rsp.assign(1, char(kCcBadLength));
    c.cmd.frames++;
    if (c.cmd.name.empty()) c.cmd.name = "-";
    std::string detail = "frame " + std::to_string(c.cmd.frames) + ": " + std::to_string(len) +
                         " request bytes instead of 60";
    std::fprintf(stderr, "zvksim: rejected %s\n", detail.c_str());
    endCommand(c, "rejected", detail);
    return;
  }
  uint16_t handle = le16(f);
  uint8_t width = f[2];
  size_t offset, room;
  // The width byte tells the two kinds of frame apart: 0x14 starts a command, 0 continues one, and
  // any other value is refused.
  if (width == kNameWidth) {
    // A first frame always starts afresh, and what this connection had collected is given up.
    // Commands waiting in orphans_ are not touched; they run until their own time is up.
    if (c.cmd.active) endCommand(c, "abandoned", "a new command started before this one ended");
    Command nc;
    nc.active = true;
    nc.frames = 0;
    const char* name = reinterpret_cast<const char*>(f + 3);
    size_t nameLen = strnlen(name, 20);
    nc.name = std::string(name, nameLen);
    nc.declared = le32(f + 23);
    // Stored before the checks below, so that a rejection is logged with the name and length the
    // frame carried.
    c.cmd = nc;
    if (handle != 0) return reject(kStatusIndex, "first frame carries handle " + std::to_string(handle));
    // strnlen stops at the field width, so 20 means that no NUL was found. The longest name that
    // passes has 19 characters.
    if (nameLen == 20) {
      c.cmd.name = "-";
      return reject(kStatusFailed, "command name not NUL-terminated");
    }
    if (nameLen == 0) {
      c.cmd.name = "-";
      return reject(kStatusFailed, "empty command name");
    }
    // Blanks are refused too, which keeps name=NAME a single word in commands.log. Bytes from 0x80
    // up fail one test or the other, whether char is signed or not.
    for (size_t i = 0; i < nameLen; ++i)
      if (name[i] < 0x21 || name[i] > 0x7E) {
        c.cmd.name = "-";
        return reject(kStatusFailed, "command name is not printable ASCII");
      }
    if (!allZero(f + 3 + nameLen, 20 - nameLen)) return reject(kStatusFailed, "name field not zero-padded");
    if (c.cmd.name != "WriteInventory" && c.cmd.name != "QuillPost")
      return reject(kStatusUnsupported, "command not supported");
    if (c.cmd.declared == 0) return reject(kStatusFailed, "declared length 0 (the stream holds at least the NUL)");
    if (c.cmd.declared > opt_.maxLength)
      return reject(kStatusTooLong, "declared length " + std::to_string(c.cmd.declared) + " above " +
                                        std::to_string(opt_.maxLength));
    // Only first frames that passed the checks above are counted, so rejected ones do not shift
    // --fault-nth.
    ++commandsSeen_;
    bool matches = faults_.faultName.empty() || faults_.faultName == c.cmd.name;
    if (matches) ++matchingSeen_;
    // Decided once, on the first frame, and kept with the command even if it moves to another
    // connection. With --fault-name QuillPost --fault-nth 2, the sequence WriteInventory,
    // QuillPost, QuillPost hits the third command, as matchingSeen_ is then 2. The fault values
    // themselves are read afresh for each frame.
    c.cmd.faulty = matches && (faults_.faultNth == 0 || faults_.faultNth == matchingSeen_);
    c.cmd.stream.reserve(c.cmd.declared);
    offset = kFirstDataOffset;
    room = kFirstDataSize;
  } else if (width == 0) {
    // adopt() is tried only when this connection has no command of its own; the order of the test
    // keeps it from overwriting one.
    if (!c.cmd.active && !adopt(c, handle)) {
      c.cmd.name = "-";
      return reject(kStatusIndex, "continuation frame without a command in progress");
    }
    // Matters for a command that was already on this connection, since an adopted one matches by
    // the way it was found. A wrong handle ends the command.
    if (handle != c.cmd.expectHandle)
      return reject(kStatusIndex, "handle " + std::to_string(handle) + " instead of " +
                                      std::to_string(c.cmd.expectHandle));
    offset = kNextDataOffset;
    room = kNextDataSize;
  } else {
    if (c.cmd.name.empty()) c.cmd.name = "-";
    return reject(kStatusFailed, "name-field width " + std::to_string(width));
  }

  // The subtraction cannot wrap, as an active command is still short of its declared length. For a
  // declared length of 100 the frames give 33, 57 and 10 bytes; the third has 47 bytes of padding,
  // which must be zero, and completes the stream.
  size_t take = std::min<size_t>(room, c.cmd.declared - c.cmd.stream.size());
  if (!allZero(f + offset + take, room - take)) return reject(kStatusFailed, "padding after the stream is not zero");
  c.cmd.stream.append(reinterpret_cast<const char*>(f + offset), take);
  c.cmd.frames++;
  unsigned k = c.cmd.frames;
  bool last = c.cmd.stream.size() == c.cmd.declared;

  // The order of the tests decides when several faults name the same frame: no reply, then a bare
  // completion code, then the malformed replies, then a failing status. The delay is set first and
  // so combines with any of them.
  if (c.cmd.faulty) {
    if (faults_.delayMs > 0 && (faults_.delayFrame == 0 || faults_.delayFrame == k)) delay = faults_.delayMs;
    // k is at least 1 here, so an unset fault with frame number 0 does not match.
    if (faults_.noReplyFrame == k) {
      noReply = true;
      endCommand(c, "aborted", "no reply to frame " + std::to_string(k) + " (injected)");
      return;
    }
    if (atFrame(faults_.errorCcFrame, k, last)) {
      rsp.assign(1, char(faults_.errorCc));
      char cc[8];
      std::snprintf(cc, sizeof cc, "0x%02x", faults_.errorCc);
      endCommand(c, "aborted", std::string("completion code ") + cc + " to frame " + std::to_string(k) + " (injected)");
      return;
    }
    // Malformed replies: the reply this frame would have had, spoilt. The controller took nothing.
    const bool ccData = atFrame(faults_.errorCcDataFrame, k, last);
    const bool shortReply = atFrame(faults_.shortReplyFrame, k, last);
    const bool emptyReply = atFrame(faults_.emptyReplyFrame, k, last);
    if (ccData || shortReply || emptyReply) {
      uint16_t h = nextHandle_++;
      if (nextHandle_ == 0) nextHandle_ = 1;
      // Builds the proper reply first and damages it afterwards, so what remains of it has the
      // values a good reply would have had. If several of the three faults meet, the empty reply
      // wins, then the completion code, then the short reply.
      reply(last ? kStatusDone : kStatusMore, h, last ? opt_.exitStatus : 0);
      std::string detail;
      if (emptyReply) {
        rsp.clear();
        detail = "empty reply";
      } else if (ccData) {
        rsp[0] = char(faults_.errorCcData);
        char cc[8];
        std::snprintf(cc, sizeof cc, "0x%02x", faults_.errorCcData);
        detail = std::string("completion code ") + cc + " with reply data";
      } else {
        // The extra 1 is the completion code: N = 3 keeps the code, the status and both handle
        // bytes, and drops the exit status.
        rsp.resize(1 + faults_.shortReplyBytes);
        detail = "reply of " + std::to_string(faults_.shortReplyBytes) + " bytes";
      }
      endCommand(c, "aborted", detail + " to frame " + std::to_string(k) + " (injected)");
      return;
    }
    if (faults_.failFrame == k) {
      reply(faults_.failStatus, nextHandle_++, opt_.exitStatus);
      endCommand(c, "aborted", "status " + std::to_string(faults_.failStatus) + " to frame " + std::to_string(k) +
                                   " (injected)");
      return;
    }
  }

  uint16_t h = nextHandle_++;
  // A first frame must carry handle 0, so after 0xFFFF the counter goes on with 1.
  if (nextHandle_ == 0) nextHandle_ = 1;
  if (!last) {
    // Each accepted frame gets a new handle, so a frame that is sent twice no longer matches the
    // second time.
    c.cmd.expectHandle = h;
    reply(kStatusMore, h, 0);
    return;
  }
  if (c.cmd.stream.back() != '\0') return reject(kStatusFailed, "payload stream does not end with NUL");
  // Placed before the capture, so a payload answered with an injected status is not stored.
  if (c.cmd.faulty && faults_.lastStatus > 0) {
    reply(static_cast<uint8_t>(faults_.lastStatus), h, opt_.exitStatus);
    endCommand(c, "failed", "status " + std::to_string(faults_.lastStatus) + " to the last frame (injected)");
    return;
  }
  // Drops the closing NUL, which is part of the declared length. A declared length of 1 is
  // therefore an empty payload.
  std::string payload = c.cmd.stream.substr(0, c.cmd.stream.size() - 1);
  // The payload is stored before the reply is built, so status 0 tells the host that the capture
  // has it. If storing fails, the host gets status 2 and exit status 1 instead.
  bool stored = c.cmd.name == "WriteInventory" ? cap_.inventory(payload) : cap_.event(payload);
  if (!stored) {
    reply(kStatusFailed, h, 1);
    endCommand(c, "failed", "capture could not be written");
    return;
  }
  reply(kStatusDone, h, opt_.exitStatus);
  endCommand(c, "accepted", "");
}

void Simulator::queue(Client& c, const ipmisim_hdr& req, const std::string& rspData, bool noReply, long delay) {
  std::string bytes;
  if (!noReply) {
    ipmisim_hdr h{};
    h.magic = IPMISIM_MAGIC;
    h.kind = IPMISIM_KIND_RESPONSE;
    // An IPMI response carries the request's net function with the lowest bit set, so 0x3A is
    // answered as 0x3B. Together with the copied msgid this lets the other side match reply and
    // request.
    h.netfn = req.netfn | 1;
    h.cmd = req.cmd;
    h.lun = req.lun;
    h.msgid = req.msgid;
    h.data_len = static_cast<uint16_t>(rspData.size());
    bytes.assign(reinterpret_cast<const char*>(&h), sizeof h);
    bytes += rspData;
  }
  // With an entry still waiting, even a prompt reply has to line up behind it. An unanswered frame
  // adds an empty message, which sends nothing.
  if (delay > 0 || !c.delayed.empty()) {
    // Keep the order of replies on a connection even when only some are late.
    c.delayed.push_back(Pending{monoMs() + delay, bytes});
  } else {
    c.out += bytes;
  }
}

void Simulator::handle(Client& c, const ipmisim_hdr& h, const uint8_t* data) {
  std::string rsp;
  bool noReply = false;
  long delay = 0;
  if (h.netfn == kNetFnOem && h.cmd == kCmdFrame) {
    frame(c, data, h.data_len, rsp, noReply, delay);
  } else if (h.netfn == kNetFnOem && h.cmd == kCmdDoorBell) {
    rsp.assign(1, char(kCcOk));
    // The armed bell answers with the name of the wanted command after the completion code and is
    // disarmed by that answer. Otherwise the reply is the completion code alone.
    if (armed_) {
      rsp += "WriteInventory";
      armed_ = false;
    }
    // Skips the completion code; when the bell was not armed this points at the terminating NUL
    // and prints an empty text.
    if (opt_.verbose) std::fprintf(stderr, "zvksim: door bell polled, answered '%s'\n", rsp.c_str() + 1);
  } else if (h.netfn == kNetFnOem && h.cmd == kCmdDoorBellTyped) {
    // The first of the five zero bytes is the completion code kCcOk. This request does not look at
    // armed_ and does not change it.
    rsp.assign(5, '\0');
  } else if (h.netfn == kNetFnApp && h.cmd == kCmdGetDeviceId) {
    rsp.assign(reinterpret_cast<const char*>(kDeviceId), sizeof kDeviceId);
  } else if (h.netfn == 0x06 && h.cmd == 0x36) {
    // Get BT Interface Capabilities: 1 outstanding request, 255-byte buffers, 5 s, 1 retry.
    static const uint8_t caps[6] = {kCcOk, 0x01, 0xFF, 0xFF, 0x05, 0x01};
    rsp.assign(reinterpret_cast<const char*>(caps), sizeof caps);
  } else if (h.netfn == 0x34 && h.cmd == 0x08) {
    static const uint8_t part[9] = {kCcOk, 0x01, 0, 0, 0, 0, 0, 0, 0};
    rsp.assign(reinterpret_cast<const char*>(part), sizeof part);
  } else {
    rsp.assign(1, char(kCcInvalidCommand));
    std::fprintf(stderr, "zvksim: netfn 0x%02x cmd 0x%02x (%u data bytes) not served; answered 0xc1 (invalid command)\n",
                 h.netfn, h.cmd, static_cast<unsigned>(h.data_len));
  }
  // Logged before queue(), so the line shows the reply as decided, including injected faults, and
  // an injected delay does not hold the line back.
  if (cap_.raw()) {
    char head[32];
    std::snprintf(head, sizeof head, "netfn=%02x cmd=%02x req=", h.netfn, h.cmd);
    // When the request was taken in, on the monotonic clock that every process of the host shares,
    // so a test can time a frame against what the sender did.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char when[40];
    std::snprintf(when, sizeof when, " t=%lld",
                  static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    cap_.frame(head + hex(data, h.data_len) + " rsp=" +
               (noReply ? std::string("none")
                        : hex(reinterpret_cast<const uint8_t*>(rsp.data()), rsp.size())) +
               when);
  }
  queue(c, h, rsp, noReply, delay);
}

// Takes in what the socket has, handles each complete message and keeps an incomplete rest for the
// next call. Messages that arrived before the peer closed are still handled, because closeClient()
// comes last; a command they leave unfinished then waits with its newest handle.
void Simulator::readClient(Client& c) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(c.fd.fd, buf, sizeof buf, 0);
    if (n > 0) {
      c.in.append(buf, static_cast<size_t>(n));
      // A read that did not fill the buffer is taken as the end for now. poll reports the socket
      // again if more is there.
      if (static_cast<size_t>(n) < sizeof buf) break;
      continue;
    }
    if (n == 0) {
      c.dead = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) c.dead = true;
    break;
  }
  size_t pos = 0;
  while (c.in.size() - pos >= sizeof(ipmisim_hdr)) {
    ipmisim_hdr h;
    // Copied out because a message may start at any position in the buffer, where the struct need
    // not be aligned.
    std::memcpy(&h, c.in.data() + pos, sizeof h);
    // Checked before waiting for the data, so a bad length cannot make the connection wait for
    // bytes that do not belong to a message. After a bad header the next message boundary is
    // unknown, hence the connection is dropped.
    if (h.magic != IPMISIM_MAGIC || h.kind != IPMISIM_KIND_REQUEST || h.data_len > IPMISIM_MAX_DATA) {
      std::fprintf(stderr, "zvksim: malformed message from the device library; dropping the connection\n");
      c.dead = true;
      break;
    }
    if (c.in.size() - pos < sizeof h + h.data_len) break;
    // The pointer leads into c.in, so nothing called from here may change that buffer; the handled
    // messages are erased together after the loop.
    handle(c, h, reinterpret_cast<const uint8_t*>(c.in.data() + pos + sizeof h));
    pos += sizeof h + h.data_len;
  }
  c.in.erase(0, pos);
  if (c.dead) closeClient(c);
}

// Moves the replies that are due into the output and sends as much as the socket takes. The rest
// stays in c.out, and the main loop then asks poll for POLLOUT.
void Simulator::flushOut(Client& c) {
  int64_t now = monoMs();
  // Stops at the first entry that is not due, which keeps the replies in order.
  while (!c.delayed.empty() && c.delayed.front().dueMs <= now) {
    c.out += c.delayed.front().bytes;
    c.delayed.pop_front();
  }
  while (!c.out.empty()) {
    ssize_t n = ::send(c.fd.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        closeClient(c);
        c.out.clear();
      }
      return;
    }
    c.out.erase(0, static_cast<size_t>(n));
  }
}

void Simulator::signal() {
  signalfd_siginfo si;
  // The descriptor is non-blocking, so the loop ends once all pending signals are read. Signals of
  // the same kind that arrive before a read are merged into one.
  while (::read(sig_.fd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
    if (si.ssi_signo == SIGUSR1) {
      // A flag, not a counter: ringing twice before the host polls gives one answer.
      armed_ = true;
      // Numbered, so whoever rang can tell that this ring has been taken in.
      std::fprintf(stderr, "zvksim: door bell armed (%lu)\n", ++rings_);
    } else if (si.ssi_signo == SIGHUP) {
      reloadFaults();
    } else {
      stop_ = true;
    }
  }
}

// Replaces the injected faults by those of the faults file (an empty or missing file clears them).
// The count of the command that --fault-nth refers to starts again.
void Simulator::reloadFaults() {
  if (opt_.faultsFile.empty()) {
    std::fprintf(stderr, "zvksim: SIGHUP without --faults-file; faults unchanged\n");
    return;
  }
  std::string text;
  {
    Fd fd(::open(opt_.faultsFile.c_str(), O_RDONLY | O_CLOEXEC));
    // A file that does not exist is not an error here: the text stays empty, which parses into a
    // set without faults.
    if (fd.fd < 0 && errno != ENOENT) {
      std::fprintf(stderr, "zvksim: cannot read %s: %s; faults unchanged\n", opt_.faultsFile.c_str(),
                   std::strerror(errno));
      return;
    }
    char buf[4096];
    ssize_t n;
    while (fd.fd >= 0 && (n = ::read(fd.fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  }
  Faults parsed;
  std::string error = parseFaultsText(text, parsed);
  if (!error.empty()) {
    std::fprintf(stderr, "zvksim: %s: %s; faults unchanged\n", opt_.faultsFile.c_str(), error.c_str());
    return;
  }
  // Replaced only after the whole file has parsed. A command already in progress keeps its
  // `faulty` mark but meets the new values from its next frame on.
  faults_ = parsed;
  matchingSeen_ = 0;
  std::fprintf(stderr, "zvksim: faults loaded (%lu)\n", ++faultLoads_);
}

int Simulator::run() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGHUP);
  // The signals have to be blocked, or their default action would end the process instead of
  // leaving them to be read from the signalfd.
  sigprocmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  sig_ = Fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (sig_.fd < 0) {
    std::fprintf(stderr, "zvksim: signalfd: %s\n", std::strerror(errno));
    return 1;
  }
  // The capture and the faults are set up before the socket appears, so the first client that can
  // connect already finds both in place.
  if (!cap_.open(opt_)) return 1;
  armed_ = opt_.doorbell;
  // A file that exists replaces the faults from the command line as a whole; if it is missing at
  // start, those stay in force. An error in the file ends the program with the usage status 2,
  // whereas on SIGHUP it is just reported.
  if (!opt_.faultsFile.empty() && ::access(opt_.faultsFile.c_str(), F_OK) == 0) {
    Faults parsed;
    std::ifstream in(opt_.faultsFile);
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string error = parseFaultsText(ss.str(), parsed);
    if (!error.empty()) {
      std::fprintf(stderr, "zvksim: %s: %s\n", opt_.faultsFile.c_str(), error.c_str());
      return 2;
    }
    faults_ = parsed;
  }
  if (!listenOnDevice()) return 1;
  std::fprintf(stderr, "zvksim: serving %s, capture in %s\n", opt_.device.c_str(), opt_.capture.c_str());

  std::vector<pollfd> fds;
  while (!stop_) {
    fds.clear();
    // The signal descriptor is entry 0 and the listening socket entry 1, so client i of clients_
    // is entry i + 2. The read loop below relies on this.
    fds.push_back({sig_.fd, POLLIN, 0});
    fds.push_back({listen_.fd, POLLIN, 0});
    int64_t due = -1;
    for (auto& c : clients_) {
      short ev = POLLIN;
      if (!c->out.empty()) ev |= POLLOUT;
      fds.push_back({c->fd.fd, ev, 0});
      // The front entry is enough, because no later one can leave before it.
      if (!c->delayed.empty() && (due < 0 || c->delayed.front().dueMs < due)) due = c->delayed.front().dueMs;
    }
    for (const auto& o : orphans_)
      if (due < 0 || o.dueMs < due) due = o.dueMs;
    int timeout = -1;
    // A due time already past gives 0, as a negative value would make poll wait without limit.
    // With nothing due, -1 does just that until a descriptor wakes it.
    if (due >= 0) timeout = static_cast<int>(std::max<int64_t>(0, due - monoMs()));
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "zvksim: poll: %s\n", std::strerror(errno));
      return 1;
    }
    // Signals are taken before the clients' requests, so a bell rung in the same round is armed
    // before a door bell poll is answered.
    if (fds[0].revents) signal();
    // New clients are appended, so the indexes of those already in the poll list stay right. The
    // new ones are first read in the next round.
    if (fds[1].revents & POLLIN) accept();
    // Clients are in order of arrival, so the close of an older connection is dealt with before
    // the frame of a newer one. A host that closes the device and opens it again thus finds its
    // command already waiting for adopt().
    for (size_t i = 2; i < fds.size(); ++i) {
      Client& c = *clients_[i - 2];
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) readClient(c);
    }
    cap_.flush();  // frames.log is complete before the replies that end a command go out
    for (auto& c : clients_)
      if (!c->dead) flushOut(*c);
    for (size_t i = 0; i < clients_.size();) {
      if (clients_[i]->dead) {
        if (clients_[i]->cmd.active) closeClient(*clients_[i]);
        clients_.erase(clients_.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
    // Comes after the reads, so a next frame that arrives in the same round still finds its
    // command, even when its time has just run out.
    expireOrphans(false);
  }
  // Commands still open at shutdown are recorded as well, first the waiting ones, then those on
  // live connections. Replies still held back by a delay are not sent.
  expireOrphans(true);
  for (auto& c : clients_)
    if (c->cmd.active) endCommand(*c, "abandoned", "controller stopped after frame " + std::to_string(c->cmd.frames));
  cap_.flush();
  struct stat st;
  // Another process may have put its own node at this path in the meantime; comparing device and
  // inode leaves that one alone.
  if (::lstat(opt_.device.c_str(), &st) == 0 && st.st_dev == devDev_ && st.st_ino == devIno_)
    ::unlink(opt_.device.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parseOptions(argc, argv);
  Simulator sim(o);
  return sim.run();
}
