// SCSI generic and CSMI device stand-in, loaded into a process with LD_PRELOAD.
//
// A node is a plain fixture file under the scratch root ($KIV_ROOT) whose first line is
// "kiv-sgdev drive" or "kiv-sgdev csmi". The product opens it as it would open /dev/sgN or a
// controller's node (open and close are not touched); an SG_IO ioctl on such a descriptor is answered
// by the simulated drive that the file describes, a CSMI ioctl (request codes CC77xxxxh) by the
// simulated controller. The checks on SG_IO follow what the Linux sg driver enforces. Every request
// is recorded as one line in $KIV_ROOT/sim/sgdev/NAME.log. Every other descriptor and ioctl is passed
// through untouched.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <scsi/sg.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "sgdev_node.h"

namespace sgdev {

// Searches from the end, so when a key is repeated the last line of the fixture wins. A key
// present with no value returns the empty string, not the fallback.
std::string Node::get(const std::string& key, const std::string& fallback) const {
  for (auto it = props.rbegin(); it != props.rend(); ++it)
    if (it->first == key) return it->second;
  return fallback;
}

bool Node::has(const std::string& key) const {
  for (const auto& p : props)
    if (p.first == key) return true;
  return false;
}

// The fallback covers both a missing key and a value that toNumber cannot read.
long Node::number(const std::string& key, long fallback) const {
  return has(key) ? toNumber(get(key), fallback) : fallback;
}

std::vector<std::string> Node::all(const std::string& key) const {
  std::vector<std::string> out;
  for (const auto& p : props)
    if (p.first == key) out.push_back(p.second);
  return out;
}

// Resolves a relative value against the directory of the fixture, which nodeOf fills in after
// parsing. An absolute path or an empty value is returned unchanged.
std::string Node::file(const std::string& key) const {
  std::string v = get(key);
  if (v.empty() || v[0] == '/') return v;
  return dir + "/" + v;
}

// The first matching rule in fixture order wins, so a specific prefix has to stand before a
// general one. The rule "*" keeps an empty prefix, which matches every command. The returned
// pointer points into this node's rules and is valid only while they stay unchanged.
const Rule* Node::rule(const uint8_t* command, size_t length) const {
  for (const auto& r : rules)
    if (r.prefix.size() <= length && std::memcmp(r.prefix.data(), command, r.prefix.size()) == 0)
      return &r;
  return nullptr;
}

// Base 0 lets the text choose its base: "0x10" gives 16, "010" gives 8 and "10" gives 10. Trailing
// text after the digits is ignored, so "12ab" gives 12. Errno is cleared first because strtol
// reports overflow only through it.
long toNumber(const std::string& text, long fallback) {
  if (text.empty()) return fallback;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str()) return fallback;
  return v;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// Pairs digits across separators, so "12 00", "12:00" and "1 2 0 0" all give the bytes 12 00. An
// odd number of digits or a foreign character, including the x of "0x", returns false, and out may
// then hold the bytes read so far. Empty text succeeds with no bytes.
bool parseHex(const std::string& text, Bytes& out) {
  out.clear();
  // Holds the first digit of a pair, or -1 between pairs; it must be -1 at the end for the text to
  // be whole bytes.
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c == ' ' || c == '\t' || c == ':' || c == '.') continue;
    else return false;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return high < 0;
}

std::string hex(const uint8_t* bytes, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  return s;
}

bool readWhole(const std::string& path, std::string& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

namespace {

// A name outside the table is read as a number, so "5" works as well as "EIO". Text that is
// neither becomes EIO.
int errnoByName(const std::string& name) {
  static const struct {
    const char* name;
    int value;
  } table[] = {{"EIO", EIO},       {"ENODEV", ENODEV}, {"ENXIO", ENXIO},   {"EINVAL", EINVAL},
               {"EPERM", EPERM},   {"EACCES", EACCES}, {"EBUSY", EBUSY},   {"ENOMEM", ENOMEM},
               {"EFAULT", EFAULT}, {"EINTR", EINTR},   {"ENOTTY", ENOTTY}, {"EAGAIN", EAGAIN}};
  for (const auto& e : table)
    if (name == e.name) return e.value;
  return static_cast<int>(toNumber(name, EIO));
}

// Takes the words of a whole "on" line: w[0] is "on", w[1] the command prefix in hex, and the rest
// a run of actions kept in order. One bad word makes the entire rule fail, and parseNode then
// drops it, so the actions already collected are not applied.
bool parseRule(const std::vector<std::string>& w, Rule& rule) {
  // "*" applies to every command.
  if (w.size() < 3 || (w[1] != "*" && !parseHex(w[1], rule.prefix))) return false;
  for (size_t i = 2; i < w.size(); ++i) {
    const std::string& k = w[i];
    Action a{Action::Data, {}, 0};
    // Steps i onto the argument it returns, so the outer loop's ++i lands on the next action word.
    auto next = [&](std::string& v) {
      if (i + 1 >= w.size()) return false;
      v = w[++i];
      return true;
    };
    std::string v;
    // Each word must be whole bytes by itself to be collected. No action word consists of hex
    // digits alone, so the run ends by itself at the next one: "data 00 80 status 02" collects
    // 0080. The inner parseHex calls overwrite a.bytes, which is why the joined digits are parsed
    // once more afterwards.
    if (k == "data" || k == "sense") {
      a.kind = k == "data" ? Action::Data : Action::Sense;
      // Hex up to the next action word.
      std::string digits;
      while (i + 1 < w.size() && parseHex(w[i + 1], a.bytes)) digits += w[++i];
      if (!parseHex(digits, a.bytes)) return false;
    } else if (k == "check") {
      // check fixed|desc KEY ASC ASCQ
      std::string format, key, asc, ascq;
      if (!next(format) || !next(key) || !next(asc) || !next(ascq)) return false;
      // A scratch outcome: only its sense bytes are kept, since applyRule sets the matching status
      // and driver values for a Sense action.
      ScsiOutcome o;
      checkCondition(o, format == "desc", static_cast<uint8_t>(toNumber("0x" + key, 0)),
                     static_cast<uint8_t>(toNumber("0x" + asc, 0)),
                     static_cast<uint8_t>(toNumber("0x" + ascq, 0)));
      a.kind = Action::Sense;
      a.bytes = o.sense;
    } else if (k == "errno") {
      if (!next(v)) return false;
      a.kind = Action::Errno;
      a.value = errnoByName(v);
    } else {
      static const struct {
        const char* word;
        Action::Kind kind;
        bool hexValue;
      } simple[] = {{"status", Action::Status, true}, {"host", Action::Host, true},
                    {"driver", Action::Driver, true}, {"short", Action::Short, false},
                    {"resid", Action::Resid, false},  {"delay", Action::Delay, false},
                    {"return-code", Action::ReturnCode, false}};
      bool found = false;
      for (const auto& s : simple) {
        if (k != s.word) continue;
        if (!next(v)) return false;
        a.kind = s.kind;
        // Values of status, host and driver are hex with or without a prefix, so "status 18" means
        // 0x18. The other words take numbers as toNumber reads them, so "delay 500" means 500.
        a.value = toNumber(s.hexValue && v.compare(0, 2, "0x") != 0 ? "0x" + v : v, 0);
        found = true;
      }
      if (!found) return false;
    }
    rule.actions.push_back(a);
  }
  return true;
}

}  // namespace

// Appends to node without clearing it, so the caller passes a fresh one. The magic must begin at
// the very first byte; a comment or blank ahead of it makes the file no fixture. After that line,
// blank lines and lines starting with # are skipped.
bool parseNode(const std::string& text, Node& node) {
  static const char kMagic[] = "kiv-sgdev ";
  if (text.compare(0, sizeof kMagic - 1, kMagic) != 0) return false;
  size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    line = line.substr(start);
    if (first) {
      std::vector<std::string> w = words(line);
      if (w.size() < 2 || (w[1] != "drive" && w[1] != "csmi")) return false;
      node.kind = w[1];
      first = false;
      continue;
    }
    // The key ends at the first blank and the rest is the value. A line with a key alone gets an
    // empty value, which has() still reports as present.
    size_t space = line.find_first_of(" \t");
    std::string key = line.substr(0, space);
    std::string value;
    if (space != std::string::npos) {
      value = line.substr(line.find_first_not_of(" \t", space) == std::string::npos
                              ? line.size()
                              : line.find_first_not_of(" \t", space));
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      // A quoted value keeps its blanks.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    }
    // Rules are parsed from the whole line, not from value, because parseRule expects "on" as its
    // first word. They never enter props.
    if (key == "on") {
      Rule r;
      if (parseRule(words(line), r)) node.rules.push_back(r);
      continue;
    }
    node.props.emplace_back(key, value);
  }
  return !node.kind.empty();
}

// Logging is best effort: with no root or a file that cannot be opened the line is dropped and the
// request goes on. The calls in here can change errno, so callers set their own errno after
// logging.
void logLine(const Node& node, const std::string& line) {
  const char* root = std::getenv("KIV_ROOT");
  if (root == nullptr || *root == '\0') return;
  std::string dir = std::string(root) + "/sim";
  ::mkdir(dir.c_str(), 0755);
  dir += "/sgdev";
  ::mkdir(dir.c_str(), 0755);
  std::string path = dir + "/" + node.name + ".log";
  // O_APPEND and a single write per line put each record at the end of the file even when several
  // processes log to the same node.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string text = line + "\n";
  ssize_t n = ::write(fd, text.data(), text.size());
  (void)n;
  ::close(fd);
}

// Builds sense data in one of two layouts. The descriptor form is the 8-byte header with no
// descriptors. The fixed form has 18 bytes: the 8 up to and including the length byte, plus the 10
// that byte 7 announces. Data is cleared, while the host status is left as it was.
void checkCondition(ScsiOutcome& out, bool descriptor, uint8_t key, uint8_t asc, uint8_t ascq) {
  out.data.clear();
  out.status = 0x02;   // CHECK CONDITION
  out.driver = 0x08;   // sense data valid
  if (descriptor) {
    out.sense = {0x72, key, asc, ascq, 0, 0, 0, 0};
  } else {
    out.sense = Bytes(18, 0);
    out.sense[0] = 0x70;
    out.sense[2] = key;
    out.sense[7] = 10;  // additional sense length
    out.sense[12] = asc;
    out.sense[13] = ascq;
  }
}

}  // namespace sgdev

using namespace sgdev;

namespace {

typedef int (*ioctl_fn)(int, unsigned long, ...);
ioctl_fn real_ioctl_p;

ioctl_fn realIoctl() {
  // Two threads may both find the pointer empty and look it up; they store the same value, so no
  // lock is needed. RTLD_NEXT skips this library's own ioctl, which would otherwise call itself
  // without end.
  ioctl_fn f = __atomic_load_n(&real_ioctl_p, __ATOMIC_ACQUIRE);
  if (f == nullptr) {
    f = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
    __atomic_store_n(&real_ioctl_p, f, __ATOMIC_RELEASE);
  }
  return f;
}

constexpr unsigned long kCsmiMask = 0xFFFF0000ul;
constexpr unsigned long kCsmiBase = 0xCC770000ul;

// The node behind fd when it is one of ours: a regular file under the scratch root whose fixture
// parses. The fixture is read by the path the descriptor was opened by, as a device node's
// descriptor reaches the drive as it is now: a test that replaces the file in one step (a new file
// renamed over it) changes the drive for descriptors opened before too, and no request ever sees a
// half-written fixture.
bool nodeOf(int fd, Node& node) {
  const char* root = std::getenv("KIV_ROOT");
  if (root == nullptr || *root == '\0') return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  // readlink does not terminate its result, so one byte of target is held back for the NUL.
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  // The kernel marks the path of a file no longer linked there; only such a file's path loses the
  // mark (a file may be named so).
  static const char kDeleted[] = " (deleted)";
  const size_t markLength = sizeof kDeleted - 1;
  if (st.st_nlink == 0 && static_cast<size_t>(n) > markLength &&
      std::strcmp(target + n - markLength, kDeleted) == 0)
    target[n - markLength] = '\0';
  char rootReal[PATH_MAX];
  // The link in /proc gives a resolved path, so the root must be resolved too before the two are
  // compared.
  if (::realpath(root, rootReal) == nullptr) return false;
  size_t rl = std::strlen(rootReal);
  // The slash test keeps out siblings that share the prefix: with root /tmp/r, the path
  // /tmp/r2/disk passes strncmp but has '2' where '/' is needed.
  if (std::strncmp(target, rootReal, rl) != 0 || target[rl] != '/') return false;
  std::string text;
  if (!readWhole(target, text) || !parseNode(text, node)) return false;
  node.path = target;
  std::string p(target);
  size_t slash = p.rfind('/');
  node.dir = p.substr(0, slash);
  node.name = p.substr(slash + 1);
  return true;
}

// The request checks of the sg driver that a caller could get wrong.
int checkRequest(const sg_io_hdr_t* io) {
  if (io == nullptr) return EFAULT;
  if (io->interface_id != 'S') return ENOSYS;
  if (io->cmdp == nullptr) return EFAULT;
  if (io->cmd_len < 6 || io->cmd_len > 16) return EMSGSIZE;
  switch (io->dxfer_direction) {
    case SG_DXFER_NONE:
    case SG_DXFER_TO_DEV:
    case SG_DXFER_FROM_DEV:
    case SG_DXFER_TO_FROM_DEV:
      break;
    default:
      return EINVAL;
  }
  if (io->dxfer_len > 0 && io->dxferp == nullptr) return EFAULT;
  if (io->iovec_count != 0) return EINVAL;  // scatter lists are not simulated
  if (io->mx_sb_len > 0 && io->sbp == nullptr) return EFAULT;
  return 0;
}

// Actions change the outcome in order, so a later one overrides an earlier one. Data and Sense
// reset the status and driver values: "data 00 status 02" ends with status 02, but "status 02 data
// 00" ends with status 0. ReturnCode has no meaning for SG_IO and is read by csmiRequest.
void applyRule(const Rule& rule, ScsiOutcome& o) {
  for (const Action& a : rule.actions) {
    switch (a.kind) {
      case Action::Data:
        o.data = a.bytes;
        o.sense.clear();
        o.status = o.host = o.driver = 0;
        break;
      case Action::Sense:
        o.data.clear();
        o.sense = a.bytes;
        o.status = 0x02;
        o.driver = 0x08;
        break;
      case Action::Status:
        o.status = static_cast<uint8_t>(a.value);
        break;
      case Action::Host:
        o.host = static_cast<uint8_t>(a.value);
        break;
      case Action::Driver:
        o.driver = static_cast<uint8_t>(a.value);
        break;
      case Action::Short:
        o.shortTo = a.value;
        break;
      case Action::Resid:
        o.residSet = true;
        o.resid = static_cast<int>(a.value);
        break;
      case Action::Delay:
        o.delayMs = a.value;
        break;
      case Action::Errno:
        o.err = static_cast<int>(a.value);
        break;
      case Action::ReturnCode:
        break;
    }
  }
}

// The drive's normal answer is built first and a matching rule is laid over it, so a rule that
// names only a status keeps the drive's data. An outcome with err set fails the ioctl and leaves
// the caller's header unchanged; otherwise the call returns 0 and SCSI failures are told through
// the status fields.
int serveSgIo(const Node& node, sg_io_hdr_t* io) {
  int bad = checkRequest(io);
  if (bad != 0) {
    logLine(node, "sg rejected errno=" + std::to_string(bad));
    errno = bad;
    return -1;
  }
  const uint8_t* cdb = io->cmdp;
  std::string line = "sg cdb=" + hex(cdb, io->cmd_len) +
                     " dir=" + std::to_string(io->dxfer_direction) +
                     " len=" + std::to_string(io->dxfer_len) +
                     " timeout=" + std::to_string(io->timeout) +
                     " sb=" + std::to_string(io->mx_sb_len);
  ScsiOutcome o;
  if (node.kind != "drive") {
    o.err = ENOTTY;
  } else {
    driveAnswer(node, cdb, io->cmd_len, o);
    if (const Rule* r = node.rule(cdb, io->cmd_len)) applyRule(*r, o);
  }
  if (o.err != 0) {
    logLine(node, line + " -> errno=" + std::to_string(o.err));
    errno = o.err;
    return -1;
  }
  // Nothing sleeps here; the delay is only compared with the caller's timeout. A delay of 5000
  // against a timeout of 1000 gives the timeout outcome, while 500 against 1000 changes nothing.
  if (o.delayMs > 0 && io->timeout < o.delayMs) {
    // The command did not complete in time: the midlayer aborts it.
    o.data.clear();
    o.sense.clear();
    o.status = 0;
    o.driver = 0;
    o.host = 0x03;  // DID_TIME_OUT
  }
  const bool fromDevice =
      io->dxfer_direction == SG_DXFER_FROM_DEV || io->dxfer_direction == SG_DXFER_TO_FROM_DEV;
  // The copy is the smallest of the data available, the caller's buffer and the rule's short
  // limit. With 36 bytes of data and dxfer_len 96, 36 are copied and resid is 60; "short 20" makes
  // that 20 and 76. A resid action replaces the reported number only, not the amount copied.
  size_t transfer = fromDevice ? o.data.size() : 0;
  if (transfer > io->dxfer_len) transfer = io->dxfer_len;
  if (o.shortTo >= 0 && static_cast<size_t>(o.shortTo) < transfer)
    transfer = static_cast<size_t>(o.shortTo);
  if (transfer > 0) std::memcpy(io->dxferp, o.data.data(), transfer);
  io->resid = o.residSet ? o.resid : static_cast<int>(io->dxfer_len - transfer);
  // Sense is cut to the caller's buffer, so 18 bytes with mx_sb_len 8 deliver 8, and sb_len_wr
  // tells the caller how many are valid.
  size_t sb = o.sense.size() < io->mx_sb_len ? o.sense.size() : io->mx_sb_len;
  if (sb > 0) std::memcpy(io->sbp, o.sense.data(), sb);
  io->sb_len_wr = static_cast<unsigned char>(sb);
  io->status = o.status;
  // The masked form drops the lowest bit, so CHECK CONDITION 0x02 is reported as 0x01.
  io->masked_status = static_cast<unsigned char>((o.status >> 1) & 0x7F);
  io->msg_status = 0;
  io->host_status = o.host;
  io->driver_status = o.driver;
  io->duration = 0;
  io->info = (io->masked_status | io->host_status | io->driver_status) != 0 ? SG_INFO_CHECK : 0;
  char tail[160];
  std::snprintf(tail, sizeof tail, " -> status=%02x host=%02x driver=%02x resid=%d transferred=%zu",
                o.status, o.host, o.driver, io->resid, transfer);
  line += tail;
  if (sb > 0) line += " sense=" + hex(o.sense.data(), sb);
  logLine(node, line);
  return 0;
}

}  // namespace

// Takes the place of the C library's ioctl for the whole process. The request code is tested
// first, so ordinary ioctls go on without the cost of nodeOf, which rereads the fixture on each
// matching request.
extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (request == SG_IO || (request & kCsmiMask) == kCsmiBase) {
    // The lookup in nodeOf makes system calls that can change errno. It is put back on both paths,
    // so a descriptor that is not a node sees only what the real ioctl does to it.
    int saved = errno;
    try {
      Node node;
      if (nodeOf(fd, node)) {
        errno = saved;
        if (request == SG_IO) return serveSgIo(node, static_cast<sg_io_hdr_t*>(arg));
        if (node.kind != "csmi") {
          errno = ENOTTY;
          return -1;
        }
        return csmiRequest(node, request, static_cast<uint8_t*>(arg));
      }
    } catch (...) {
      // The caller may be C code, so an exception such as a failed allocation must not leave this
      // function; it becomes an ordinary EIO failure.
      errno = EIO;
      return -1;
    }
    errno = saved;
  }
  return realIoctl()(fd, request, arg);
}

// Lets a process (the test support) tell that the library is loaded.
extern "C" __attribute__((visibility("default"))) const int kiv_sgdev_loaded = 1;
