// Stand-in MegaRAID storage library (libstorelib.so): exports ProcessLibCommand and answers every
// command that Kivoran sends, with the block layouts of raid/kivStoreLibLayout.h, from a fixture
// file under the scratch root that is read again at every command. Events are injected one per
// line through a control file and delivered to the registered callbacks on a thread of the
// library's own. The fixture, control and call-log formats are described in sim/README.md.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kivPath.h"
#include "kivStoreLibLayout.h"
#include "simFixture.h"

// Requests enter at the exported entry point, which times a dispatcher. The dispatcher takes a
// snapshot of the parsed fixture, applies the delay and fail rules, checks initialisation and the
// addressed controller, and then calls a handler that copies a reply built from the fixture into
// the caller's memory. Registering for events starts one background thread that follows the
// control file, turns appended lines into event records and calls the matching callbacks. Both
// sides share one State object behind a mutex, which is released before a callback runs and before
// the thread is joined. Apart from init itself, no command is carried out until init has
// succeeded.
#define STORELIB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace kivsl;

// ---- Paths and the call log ----

std::string simDir() { return kivpath::rooted("/sim/storelib"); }
std::string fixturePath() { return simDir() + "/fixture.txt"; }
std::string eventsPath() { return simDir() + "/events"; }
std::string callsPath() { return simDir() + "/calls.log"; }

// Registration calls this before the event thread starts, because that thread places its inotify
// watch on the directory and the watch cannot be added while the directory is missing.
void makeSimDir() { kivsim::makeDirs(simDir()); }

// What calls.log gets: every line, the event lines only, or nothing.
enum class Recording { None, EventsOnly, All };
// Atomic because callers and the event thread read it without a lock, while loadFixture sets it
// whenever it parses a new text.
std::atomic<Recording> gRecording{Recording::All};

// One line in calls.log, written with a single append so lines of several threads never mix.
void appendRecord(const char* format, va_list args) {
  kivsim::appendLine(simDir(), callsPath(), format, args);
}

// A command's line.
void record(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes only under Recording::All, so the EventsOnly setting silences command lines and keeps the
// event lines that go through recordEvent.
void record(const char* format, ...) {
  if (gRecording.load() != Recording::All) return;
  va_list args;
  va_start(args, format);
  appendRecord(format, args);
  va_end(args);
}

// An event's line (delivered, dropped, or not parsed).
void recordEvent(const char* format, ...) __attribute__((format(printf, 1, 2)));
void recordEvent(const char* format, ...) {
  if (gRecording.load() == Recording::None) return;
  va_list args;
  va_start(args, format);
  appendRecord(format, args);
  va_end(args);
}

// Time spent inside the entry point: by every thread, and by the calling thread alone (the event
// thread's share is what a callback had the library do).
std::atomic<uint64_t> gBusyNs{0};
// Grows when the same thread leaves the entry point. deliver reads it before and after a callback,
// and the difference is the time the callback spent in library calls.
thread_local uint64_t tBusyNs = 0;

// Reads CLOCK_MONOTONIC, which setting the wall clock does not shift, so the called and ended
// stamps of an event line can be subtracted. For example, 2 s and 5 ns gives 2000000005.
int64_t monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// ---- Fixture ----

struct Controller {
  // Key by which drives, volumes, rules and commands refer to the controller.
  uint32_t id = 0;
  std::string serial;
  uint16_t vendor = 0x1000, device = 0x005D, subVendor = 0x1000, subDevice = 0x9361;
  std::string firmware = "4.680.00-8527";
  uint32_t segment = 0, bus = 0;
  uint8_t dev = 0, fn = 0;
  std::string safeId = "SAFEID";
  // Base of the event sequence: injected events without a number of their own get this value plus
  // their running count for the controller.
  uint32_t newestSeq = 0;
  long pdListCount = -1, ldListCount = -1;  // counts claimed in the lists (-1: the real number)
};

// One drive line. The initial values stand for the keys that the line leaves out; the ctrl and id
// keys are required.
struct Drive {
  uint32_t ctrl = 0;
  uint16_t id = 0;
  uint8_t slot = 0, scsiType = 0, interfaceType = 2, media = 0;
  uint16_t state = 24;
  uint64_t blocks = 0;
  uint16_t blockSize = 512;
  std::string vendor, product, revision, serial;
};

// One volume line, found later by the pair of controller id and target. The ctrl and target keys
// are required.
struct Volume {
  uint32_t ctrl = 0;
  uint8_t target = 0, primary = 1, qualifier = 0, secondary = 0, span = 1, state = 3;
  uint64_t blocks = 0;
  uint8_t durable[16] = {};
  std::vector<uint16_t> members;
  // Count claimed in the member list; -1 reports the real number. A different value lets the
  // claimed count disagree with the ids that are filled in.
  long memberCount = -1;
};

// A "fail" or "delay" rule: which commands it matches and what it does to them.
struct Rule {
  bool fail = true;
  // Set together or left at -1 together: ruleMatches tests type alone to decide whether the
  // command is compared at all. The filters below also use -1 for no restriction.
  int type = -1, cmd = -1;
  long opcode = -1;
  long ctrl = -1, device = -1, target = -1;
  uint32_t status = 0;
  long times = -1;  // fail only the first N matching calls
  // Milliseconds that a delay rule sleeps; the parser accepts 0 to 600000.
  long ms = 0;
  std::string key;  // the rule's text: its counter's name
};

// One parsed state of the fixture file. It is filled by a single loadFixture call and then shared
// as const, so threads can read it without a lock and pointers into its vectors stay valid while
// the snapshot is held.
struct Fixture {
  bool simulation = false;
  Recording recording = Recording::All;
  long listCount = -1;
  std::vector<Controller> controllers;
  std::vector<Drive> drives;
  std::vector<Volume> volumes;
  std::vector<Rule> rules;
  std::string error;  // set when the file does not parse: every command then fails

  // With a duplicate id the first line wins. The pointer refers into this fixture, so the caller
  // has to keep the shared_ptr for as long as it uses the result.
  const Controller* controller(uint32_t id) const {
    for (const Controller& c : controllers)
      if (c.id == id) return &c;
    return nullptr;
  }
};

struct CommandName {
  uint8_t type, cmd;
  long opcode;
  const char* name;
};
// Order matters for pass-through commands: the rows with a specific opcode stand before the row
// with -1, which accepts any opcode. If that row came first, every pass-through call would be
// named dcmd.
const CommandName kCommands[] = {
    {kTypeLibrary, kCmdInitLib, -1, "init"},
    {kTypeLibrary, kCmdRegisterAen, -1, "register"},
    {kTypeLibrary, kCmdUnregisterAen, -1, "unregister"},
    {kTypeLibrary, kCmdGetCtrlList, -1, "ctrl-list"},
    {kTypeLibrary, kCmdExitLib, -1, "exit"},
    {kTypeController, kCmdCtrlInfo, -1, "ctrl-info"},
    {kTypeController, kCmdCtrlPdList, -1, "pd-list"},
    {kTypeController, kCmdCtrlEnclList, -1, "encl-list"},
    {kTypeController, kCmdCtrlPciInfo, -1, "pci-info"},
    {kTypeController, kCmdCtrlLdList, -1, "ld-list"},
    {kTypeDrive, kCmdPdInfo, -1, "pd-info"},
    {kTypeVolume, kCmdLdInfo, -1, "ld-info"},
    {kTypeVolume, kCmdLdMembers, -1, "ld-members"},
    {kTypePassThrough, kCmdDcmd, kOpcodeMfcMfg, "mfc-mfg"},
    {kTypePassThrough, kCmdDcmd, kOpcodeSafeId, "safe-id"},
    {kTypePassThrough, kCmdDcmd, -1, "dcmd"},
    {kTypeEventLog, kCmdEventLogInfo, -1, "event-log-info"},
};

// A null result means the pair is not in the table, and dispatch then fails the command. Later
// branches rely on this and do not check again for unknown command numbers in a known type.
const char* commandName(uint8_t type, uint8_t cmd, long opcode) {
  for (const CommandName& c : kCommands)
    if (c.type == type && c.cmd == cmd && (c.opcode == -1 || c.opcode == opcode)) return c.name;
  return nullptr;
}

using kivsim::Field;
using kivsim::parseNumber;

// A line's leading words and then its key=value fields.
bool splitLine(const std::string& line, std::vector<std::string>& words, std::vector<Field>& fields,
               std::string& error) {
  size_t pos = 0;
  Field item;
  // Words have to come before fields, so "fail init status=3" is split while "fail status=3 init"
  // is rejected at the second word.
  for (kivsim::Item kind; (kind = kivsim::nextItem(line, pos, item, error)) != kivsim::Item::End;) {
    if (kind == kivsim::Item::Bad) return false;
    if (kind == kivsim::Item::Field) {
      fields.push_back(item);
    } else if (!fields.empty()) {
      error = "word '" + item.key + "' after key=value fields";
      return false;
    } else {
      words.push_back(item.key);
    }
  }
  return true;
}

// The sign is refused up front because strtoull accepts a minus and wraps the value around. Base 0
// also takes 0x for hexadecimal and a leading 0 for octal: "0x10" gives 16 and "010" gives 8.
bool parseU64(const std::string& text, uint64_t& out) {
  if (text.empty() || text[0] == '-') return false;
  // strtoull sets errno on overflow but does not clear it on success, so an older error would
  // otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') return false;
  out = value;
  return true;
}

// Reads typed values out of a line's fields, remembering the first error.
class FieldReader {
 public:
  // Keeps references to both arguments, so the field list and the error string must outlive the
  // reader.
  FieldReader(const std::vector<Field>& fields, std::string& error) : fields_(fields), error_(error) {
    used_.assign(fields.size(), false);
  }
  // Returns the first field with the key and marks just that one as used. A repeated key therefore
  // stays unmarked and makes finish report it as unknown.
  const std::string* find(const char* key) {
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].key == key) {
        used_[i] = true;
        return &fields_[i].value;
      }
    }
    return nullptr;
  }
  // Returns true only when the key is present and in range. Otherwise out keeps its value, which
  // is how the defaults in the structs survive. A bad value is recorded as an error, so parsing
  // can go on and still fail in finish.
  template <typename T>
  bool number(const char* key, T& out, long long min, long long max, bool required = false) {
    const std::string* v = find(key);
    if (v == nullptr) {
      if (required) fail(std::string("missing ") + key);
      return false;
    }
    long long value;
    if (!parseNumber(*v, min, max, value)) {
      fail(std::string("bad ") + key + "=" + *v);
      return false;
    }
    out = static_cast<T>(value);
    return true;
  }
  // The return value says that the key is present, not that it parsed; a bad number is reported
  // through the stored error.
  bool u64(const char* key, uint64_t& out) {
    const std::string* v = find(key);
    if (v == nullptr) return false;
    if (!parseU64(*v, out)) fail(std::string("bad ") + key + "=" + *v);
    return true;
  }
  bool text(const char* key, std::string& out) {
    const std::string* v = find(key);
    if (v != nullptr) out = *v;
    return v != nullptr;
  }
  // Every field must have been read: a misspelt key is an error, not a silent default.
  bool finish() {
    for (size_t i = 0; i < fields_.size(); ++i)
      if (!used_[i]) fail("unknown key " + fields_[i].key);
    return error_.empty();
  }
  // Keeps the first reason, so an early bad value is not hidden by errors that follow from it.
  void fail(const std::string& why) {
    if (error_.empty()) error_ = why;
  }

 private:
  const std::vector<Field>& fields_;
  std::string& error_;
  std::vector<bool> used_;
};

// Two digits make one byte: "0a1F" gives 0x0A, 0x1F and length 2. Empty text succeeds with length
// 0, so a caller that needs a fixed size must check length. Bytes before a bad digit have already
// been written when this returns false.
bool parseHexBytes(const std::string& text, uint8_t* out, size_t room, size_t& length) {
  if (text.size() % 2 != 0 || text.size() / 2 > room) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    if (!isxdigit(static_cast<unsigned char>(text[i])) ||
        !isxdigit(static_cast<unsigned char>(text[i + 1])))
      return false;
    // Both characters were checked as hexadecimal digits above, so stoi has a valid number and
    // does not throw.
    out[i / 2] = static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16));
  }
  length = text.size() / 2;
  return true;
}

// Turns the command word into the filter of a rule. The word "any" leaves type, cmd and opcode at
// -1, and "dcmd" leaves the opcode at -1, so it also matches the pass-through commands that have
// names of their own.
bool parseRuleCommand(const std::string& word, Rule& rule) {
  for (const CommandName& c : kCommands) {
    if (word == c.name) {
      rule.type = c.type;
      rule.cmd = c.cmd;
      rule.opcode = c.opcode;
      return true;
    }
  }
  if (word == "any") return true;
  unsigned type, cmd;
  char tail;
  // The %c is there to catch trailing text: "3.1" yields two conversions and is accepted, while
  // "3.1x" yields three and is refused.
  if (std::sscanf(word.c_str(), "%u.%u%c", &type, &cmd, &tail) == 2 && type < 256 && cmd < 256) {
    rule.type = static_cast<int>(type);
    rule.cmd = static_cast<int>(cmd);
    return true;
  }
  return false;
}

// Parses one line into the fixture. Bad values are collected in the reader while the branch goes
// on and adds its object; the final finish call turns them into a failure, and a fixture with an
// error answers no command from its contents.
bool parseFixtureLine(const std::string& line, Fixture& fixture, std::string& error) {
  std::vector<std::string> words;
  std::vector<Field> fields;
  if (!splitLine(line, words, fields, error)) return false;
  if (words.empty() && fields.empty()) return true;
  if (words.empty()) {
    error = "line without a keyword";
    return false;
  }
  const std::string& keyword = words[0];
  FieldReader r(fields, error);
  if (keyword == "library") {
    int simulation = 0;
    if (r.number("simulation", simulation, 0, 255)) fixture.simulation = simulation != 0;
    r.number("list-count", fixture.listCount, 0, 65535);
    std::string recording;
    if (r.text("record-calls", recording)) {
      if (recording == "0")
        fixture.recording = Recording::None;
      else if (recording == "events")
        fixture.recording = Recording::EventsOnly;
      else if (recording != "1")
        r.fail("bad record-calls=" + recording);
    }
  } else if (keyword == "controller") {
    Controller c;
    r.number("id", c.id, 0, UINT32_MAX, true);
    r.text("serial", c.serial);
    r.number("vendor", c.vendor, 0, 0xFFFF);
    r.number("device", c.device, 0, 0xFFFF);
    r.number("subvendor", c.subVendor, 0, 0xFFFF);
    r.number("subdevice", c.subDevice, 0, 0xFFFF);
    r.text("firmware", c.firmware);
    std::string pci;
    if (r.text("pci", pci)) {
      unsigned segment, bus, dev, fn;
      char tail;
      // The parts are hexadecimal and exactly four conversions must succeed, so trailing text
      // fails through %c. For example, "0:3b:0.1" gives bus 59 and function 1.
      if (std::sscanf(pci.c_str(), "%x:%x:%x.%x%c", &segment, &bus, &dev, &fn, &tail) != 4 ||
          dev > 0xFF || fn > 0xFF) {
        r.fail("bad pci=" + pci);
      } else {
        c.segment = segment;
        c.bus = bus;
        c.dev = static_cast<uint8_t>(dev);
        c.fn = static_cast<uint8_t>(fn);
      }
    }
    r.text("safe-id", c.safeId);
    r.number("newest-seq", c.newestSeq, 0, UINT32_MAX);
    r.number("pd-list-count", c.pdListCount, 0, UINT32_MAX);
    r.number("ld-list-count", c.ldListCount, 0, UINT32_MAX);
    fixture.controllers.push_back(c);
  } else if (keyword == "drive") {
    Drive d;
    r.number("ctrl", d.ctrl, 0, UINT32_MAX, true);
    r.number("id", d.id, 0, 0xFFFF, true);
    r.number("slot", d.slot, 0, 255);
    r.number("type", d.scsiType, 0, 255);
    r.number("state", d.state, 0, 0xFFFF);
    r.number("interface", d.interfaceType, 0, 15);
    r.u64("blocks", d.blocks);
    r.number("block-size", d.blockSize, 0, 0xFFFF);
    r.number("media", d.media, 0, 255);
    r.text("vendor", d.vendor);
    r.text("product", d.product);
    r.text("revision", d.revision);
    r.text("serial", d.serial);
    fixture.drives.push_back(d);
  } else if (keyword == "volume") {
    Volume v;
    r.number("ctrl", v.ctrl, 0, UINT32_MAX, true);
    r.number("target", v.target, 0, 255, true);
    r.number("raid", v.primary, 0, 255);
    r.number("qualifier", v.qualifier, 0, 255);
    r.number("secondary", v.secondary, 0, 255);
    r.number("span", v.span, 0, 255);
    r.number("state", v.state, 0, 255);
    r.u64("blocks", v.blocks);
    std::string durable;
    size_t length = 0;
    // Empty text passes parseHexBytes with length 0, so the length test is what insists on all 16
    // bytes.
    if (r.text("durable", durable) &&
        (!parseHexBytes(durable, v.durable, sizeof v.durable, length) || length != 16))
      r.fail("durable must be 32 hexadecimal digits");
    std::string members;
    if (r.text("members", members) && !members.empty()) {
      size_t pos = 0;
      // The bound includes the end of the text, so a trailing comma produces an empty last item
      // that goes to parseNumber instead of being dropped silently. "4,7" gives the ids 4 and 7.
      while (pos <= members.size()) {
        size_t comma = members.find(',', pos);
        std::string item = members.substr(pos, comma == std::string::npos ? std::string::npos
                                                                          : comma - pos);
        long long id;
        if (!parseNumber(item, 0, 0xFFFF, id)) {
          r.fail("bad members=" + members);
          break;
        }
        v.members.push_back(static_cast<uint16_t>(id));
        if (comma == std::string::npos) break;
        pos = comma + 1;
      }
    }
    r.number("member-count", v.memberCount, 0, UINT32_MAX);
    fixture.volumes.push_back(v);
  } else if (keyword == "fail" || keyword == "delay") {
    Rule rule;
    rule.fail = keyword == "fail";
    // The whole line is the counter's name, so the count survives a reload while the line stays
    // the same, identical lines share one count, and an edited line starts again at zero.
    rule.key = line;
    if (words.size() != 2 || !parseRuleCommand(words[1], rule)) {
      error = "a " + keyword + " rule names one command (a name, TYPE.CMD or any)";
      return false;
    }
    r.number("ctrl", rule.ctrl, 0, UINT32_MAX);
    r.number("device", rule.device, 0, 0xFFFF);
    r.number("target", rule.target, 0, 255);
    if (rule.fail) {
      // The range starts at 1 because injected uses 0 to say that no fail rule applied.
      r.number("status", rule.status, 1, UINT32_MAX, true);
      r.number("times", rule.times, 1, INT32_MAX);
    } else {
      r.number("ms", rule.ms, 0, 600000, true);
    }
    fixture.rules.push_back(rule);
  } else {
    error = "unknown keyword " + keyword;
    return false;
  }
  // The fail and delay branches have already checked their own word count; the other keywords
  // stand alone.
  if (words.size() > 1 && keyword != "fail" && keyword != "delay") {
    error = "stray word " + words[1];
    return false;
  }
  return r.finish();
}

// The fixture as it stands now: the file is read at every call, and parsed again when its text
// differs from the last one parsed. A missing file is a library without controllers.
std::shared_ptr<const Fixture> loadFixture() {
  // One buffer per thread, kept between calls: a large fixture is not mapped and unmapped again
  // at every command.
  static thread_local std::string text;
  // The file is read before the lock is taken, into a buffer of the calling thread, so slow file
  // access does not hold up other threads.
  kivsim::readText(fixturePath(), text);
  // Allocated once and not freed, because the event thread may still load the fixture while static
  // objects are being destroyed at exit.
  static std::mutex* lock = new std::mutex();
  static std::string* parsedText = new std::string();
  static std::shared_ptr<const Fixture>* parsed = new std::shared_ptr<const Fixture>();
  {
    std::lock_guard<std::mutex> guard(*lock);
    // The pointer test matters on the first call: parsedText starts empty and would equal the text
    // of an empty file before anything has been parsed. The returned shared_ptr keeps this
    // snapshot alive even if another thread replaces it during the command.
    if (*parsed && *parsedText == text) return *parsed;
  }
  auto fixture = std::make_shared<Fixture>();
  auto parseLine = [&](const std::string& line, std::string& error) {
    return parseFixtureLine(line, *fixture, error);
  };
  kivsim::parseLines(text, parseLine, fixture->error);
  // The record-calls setting takes effect here, with the first load that sees the changed text,
  // and a fixture without that key goes back to recording everything.
  gRecording = fixture->recording;
  std::lock_guard<std::mutex> guard(*lock);
  *parsedText = text;
  *parsed = fixture;
  return fixture;
}

// ---- Process-wide state ----

struct Registration {
  uint32_t uniqueId = 0;
  std::vector<KIV_SL_AEN_ENTRY> entries;
  KIV_SL_AEN_CALLBACK callback = nullptr;
  // Cleared under the state lock on removal. deliver works on a copied list of registrations and
  // tests this flag before each call, so a removed one is skipped.
  bool active = true;
  // Number of callbacks running for this registration, guarded by the state lock.
  // removeRegistration waits for it to reach zero before it returns to a caller on another thread.
  int inCallback = 0;

  // Compares the controller id alone; the locale mask and class of the entry play no part in
  // choosing who receives an event.
  bool lists(uint32_t ctrlId) const {
    for (const KIV_SL_AEN_ENTRY& e : entries)
      if (e.ctrlId == ctrlId) return true;
    return false;
  }
};

// Owned jointly by State and by the running loop, so the pipe is closed only after both have let
// go and the loop does not poll a closed descriptor.
struct EventThread {
  std::thread thread;
  std::atomic<bool> stop{false};
  // Pipe whose read end the loop polls; a byte written to the other end ends the wait at once when
  // the thread has to stop.
  int wake[2] = {-1, -1};
  std::string path;
  // Position after the last line that was handled. Together with the inode it tells whether the
  // control file has grown, shrunk or been replaced.
  off_t offset = 0;
  ino_t inode = 0;
  ~EventThread() {
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }
};

struct State {
  std::mutex lock;
  // Signalled after a callback returns, for threads that wait for inCallback to drop to zero.
  std::condition_variable changed;
  bool initialised = false;
  std::vector<std::shared_ptr<Registration>> registrations;
  uint32_t nextUniqueId = 0x5A000001;
  // Uses so far of each fail rule with a times limit, keyed by the text of the rule. It lives here
  // and not in the fixture so that a reload does not reset it.
  std::map<std::string, long> failCounts;
  std::map<uint32_t, uint32_t> injected;  // events injected per controller id
  std::shared_ptr<EventThread> events;
  // Lets removal and stopping recognise that they run inside a callback, where waiting for the
  // event thread would mean waiting for itself.
  std::thread::id eventThreadId;
};

// Never destroyed: the event thread may still run while the process exits.
State& state() {
  static State* s = new State();
  return *s;
}

void eventLoop(std::shared_ptr<EventThread> control);

// ---- Commands ----

struct Call {
  _SL_LIB_CMD_PARAM_T* p;
  const Fixture& fixture;
  const char* name;
  long opcode;
};

// Handlers call this before touching pData, so a null or short buffer gives a failed status and is
// left unwritten.
bool roomFor(const Call& c, size_t size) { return c.p->pData != nullptr && c.p->dataSize >= size; }

// A text written into a fixed field: cut at the field, NUL-filled (or blank-padded) after it.
void putText(char* field, size_t size, const std::string& text, char pad = '\0') {
  std::memset(field, pad, size);
  // Text that fills the field leaves no terminator: four characters in a field of four are copied
  // without a NUL.
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

uint32_t controllerList(const Call& c) {
  if (!roomFor(c, sizeof(KIV_SL_CTRL_LIST))) return kStatusFailed;
  KIV_SL_CTRL_LIST list;
  std::memset(&list, 0, sizeof list);
  size_t n = c.fixture.controllers.size();
  // The claimed count may differ from the ids filled in: list-count=5 with two controllers reports
  // 5 and leaves the entries after the second at zero.
  list.count = static_cast<uint16_t>(c.fixture.listCount >= 0 ? c.fixture.listCount
                                                              : static_cast<long>(n));
  list.simulation = c.fixture.simulation ? 1 : 0;
  for (size_t i = 0; i < n && i < kMaxControllers; ++i) list.ctrlId[i] = c.fixture.controllers[i].id;
  std::memcpy(c.p->pData, &list, sizeof list);
  return kStatusOk;
}

uint32_t controllerInfo(const Call& c, const Controller& ctrl) {
  if (!roomFor(c, sizeof(_MR_CTRL_INFO))) return kStatusFailed;
  _MR_CTRL_INFO info;
  std::memset(&info, 0, sizeof info);
  info.pciVendorId = ctrl.vendor;
  info.pciDeviceId = ctrl.device;
  info.pciSubVendorId = ctrl.subVendor;
  info.pciSubDeviceId = ctrl.subDevice;
  putText(info.firmwareText, sizeof info.firmwareText, ctrl.firmware);
  std::memcpy(c.p->pData, &info, sizeof info);
  return kStatusOk;
}

uint32_t pciInfo(const Call& c, const Controller& ctrl) {
  if (!roomFor(c, sizeof(KIV_SL_PCI_INFO))) return kStatusFailed;
  KIV_SL_PCI_INFO info;
  std::memset(&info, 0, sizeof info);
  info.segment = ctrl.segment;
  info.bus = ctrl.bus;
  info.device = ctrl.dev;
  info.function = ctrl.fn;
  std::memcpy(c.p->pData, &info, sizeof info);
  return kStatusOk;
}

// The drive list fills as many entries as the caller's buffer holds; its count is the whole number.
uint32_t driveList(const Call& c, const Controller& ctrl) {
  if (!roomFor(c, offsetof(_MR_PD_LIST, addr))) return kStatusFailed;
  std::vector<uint16_t> ids;
  for (const Drive& d : c.fixture.drives)
    if (d.ctrl == ctrl.id) ids.push_back(d.id);
  // Whole entries that fit after the header. roomFor has already guaranteed the header itself, so
  // the subtraction cannot go below zero.
  size_t room = (c.p->dataSize - offsetof(_MR_PD_LIST, addr)) / sizeof(KIV_MR_PD_ADDRESS);
  uint8_t* out = static_cast<uint8_t*>(c.p->pData);
  // Clears the entire buffer, so entries beyond the filled ones hold zeros and not the caller's
  // old data.
  std::memset(out, 0, c.p->dataSize);
  uint32_t count = static_cast<uint32_t>(ctrl.pdListCount >= 0 ? ctrl.pdListCount
                                                               : static_cast<long>(ids.size()));
  // The size covers the header and the entries written, unlike count. With ten drives and room for
  // four, size spans four entries while count is 10, which tells the caller that the list was cut.
  uint32_t size = static_cast<uint32_t>(offsetof(_MR_PD_LIST, addr) +
                                        std::min(room, ids.size()) * sizeof(KIV_MR_PD_ADDRESS));
  std::memcpy(out + offsetof(_MR_PD_LIST, size), &size, sizeof size);
  std::memcpy(out + offsetof(_MR_PD_LIST, count), &count, sizeof count);
  for (size_t i = 0; i < ids.size() && i < room; ++i) {
    KIV_MR_PD_ADDRESS entry;
    std::memset(&entry, 0, sizeof entry);
    entry.deviceId = ids[i];
    std::memcpy(out + offsetof(_MR_PD_LIST, addr) + i * sizeof entry, &entry, sizeof entry);
  }
  return kStatusOk;
}

uint32_t driveInfo(const Call& c, const Drive& d) {
  if (!roomFor(c, sizeof(_MR_PD_INFO))) return kStatusFailed;
  _MR_PD_INFO info;
  std::memset(&info, 0, sizeof info);
  info.inquiryHead[0] = d.scsiType;  // peripheral device type, as the drive reports it
  // Inquiry texts are blank-padded, never NUL-terminated, as SCSI devices write them.
  putText(info.vendorId, sizeof info.vendorId, d.vendor, ' ');
  putText(info.productId, sizeof info.productId, d.product, ' ');
  putText(info.productRevision, sizeof info.productRevision, d.revision, ' ');
  putText(info.serialNumber, sizeof info.serialNumber, d.serial, ' ');
  info.scsiDevType = d.scsiType;
  info.fwState = d.state;
  // The interface type goes into the upper four bits, so 2 becomes 0x20. The fixture limits the
  // value to 0 to 15, which keeps it within the byte.
  info.interfaceByte = static_cast<uint8_t>(d.interfaceType << 4);
  info.rawSize = d.blocks;
  info.slotNumber = d.slot;
  info.mediaType = d.media;
  info.userDataBlockSize = d.blockSize;
  std::memcpy(c.p->pData, &info, sizeof info);
  return kStatusOk;
}

uint32_t volumeList(const Call& c, const Controller& ctrl) {
  if (!roomFor(c, sizeof(KIV_SL_LD_LIST))) return kStatusFailed;
  KIV_SL_LD_LIST list;
  std::memset(&list, 0, sizeof list);
  size_t n = 0;
  for (const Volume& v : c.fixture.volumes) {
    if (v.ctrl != ctrl.id) continue;
    if (n < kMaxVolumes) list.ld[n].targetId = v.target;
    // Counts volumes past the capacity of the list as well, so the reported count is the real
    // total even when later targets do not fit.
    ++n;
  }
  list.count = static_cast<uint32_t>(ctrl.ldListCount >= 0 ? ctrl.ldListCount : static_cast<long>(n));
  std::memcpy(c.p->pData, &list, sizeof list);
  return kStatusOk;
}

uint32_t volumeInfo(const Call& c, const Volume& v) {
  if (!roomFor(c, sizeof(_MR_LD_INFO))) return kStatusFailed;
  _MR_LD_INFO info;
  std::memset(&info, 0, sizeof info);
  info.targetId = v.target;
  info.primaryRaidLevel = v.primary;
  info.raidLevelQualifier = v.qualifier;
  info.secondaryRaidLevel = v.secondary;
  info.spanDepth = v.span;
  info.state = v.state;
  info.size = v.blocks;
  std::memcpy(info.durableName, v.durable, sizeof info.durableName);
  std::memcpy(c.p->pData, &info, sizeof info);
  return kStatusOk;
}

uint32_t volumeMembers(const Call& c, const Volume& v) {
  if (!roomFor(c, sizeof(KIV_SL_LD_MEMBERS))) return kStatusFailed;
  KIV_SL_LD_MEMBERS members;
  std::memset(&members, 0, sizeof members);
  members.count = static_cast<uint32_t>(v.memberCount >= 0 ? v.memberCount
                                                           : static_cast<long>(v.members.size()));
  for (size_t i = 0; i < v.members.size() && i < kMaxMembers; ++i) members.deviceId[i] = v.members[i];
  std::memcpy(c.p->pData, &members, sizeof members);
  return kStatusOk;
}

// pData holds a request block, and the answer goes to the pReply address inside it. The size of
// that second buffer is known from dataTransferLength alone, so each opcode checks it before
// writing.
uint32_t passThrough(const Call& c, const Controller& ctrl) {
  if (!roomFor(c, sizeof(KIV_SL_DCMD_INPUT))) return kStatusFailed;
  KIV_SL_DCMD_INPUT input;
  std::memcpy(&input, c.p->pData, sizeof input);
  if (input.flags != kDcmdFlags || input.pReply == nullptr) return kStatusFailed;
  if (input.opcode == kOpcodeMfcMfg) {
    if (input.dataTransferLength < sizeof(_MR_MFC_MFG)) return kStatusFailed;
    _MR_MFC_MFG mfg;
    std::memset(&mfg, 0, sizeof mfg);
    putText(mfg.serialNumber, sizeof mfg.serialNumber, ctrl.serial);
    std::memcpy(input.pReply, &mfg, sizeof mfg);
    return kStatusOk;
  }
  if (input.opcode == kOpcodeSafeId) {
    if (input.dataTransferLength < sizeof(KIV_MR_SAFE_ID)) return kStatusFailed;
    KIV_MR_SAFE_ID safe;
    putText(reinterpret_cast<char*>(safe.bytes), sizeof safe.bytes, ctrl.safeId);
    std::memcpy(input.pReply, &safe, sizeof safe);
    return kStatusOk;
  }
  return kStatusFailed;
}

uint32_t eventLogInfo(const Call& c, const Controller& ctrl) {
  if (!roomFor(c, sizeof(_MR_EVT_LOG_INFO))) return kStatusFailed;
  _MR_EVT_LOG_INFO info;
  std::memset(&info, 0, sizeof info);
  {
    std::lock_guard<std::mutex> guard(state().lock);
    // With newest-seq=100 and three injected events this gives 103, the number deliver gave the
    // third one if it had none of its own. The index operator creates a zero count for a
    // controller without events.
    info.newestSeqNum = ctrl.newestSeq + state().injected[ctrl.id];
  }
  info.bootSeqNum = ctrl.newestSeq;
  std::memcpy(c.p->pData, &info, sizeof info);
  return kStatusOk;
}

// Stops the event thread (with the state lock held by `lock`): joined, unless this is the event
// thread itself (a callback that unregisters), which then ends by itself after the callback.
void stopEventThread(std::unique_lock<std::mutex>& lock) {
  State& s = state();
  // Moving the pointer out under the lock leaves State without a thread, so a second caller finds
  // nothing to stop and a later registration starts a new one.
  std::shared_ptr<EventThread> control = std::move(s.events);
  if (!control) return;
  bool self = std::this_thread::get_id() == s.eventThreadId;
  // Set before the byte is written, so the loop sees the flag when the pipe wakes it. The flag is
  // also tested between lines, which ends a long batch early.
  control->stop = true;
  char byte = 1;
  ssize_t ignored = ::write(control->wake[1], &byte, 1);
  (void)ignored;
  // The event thread needs this lock to finish a delivery, so joining it with the lock held would
  // deadlock.
  lock.unlock();
  if (self)
    control->thread.detach();
  else
    control->thread.join();
  lock.lock();
}

// Takes one registration out; waits for a callback of it that is running on the event thread.
void removeRegistration(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Registration>& reg) {
  State& s = state();
  // Cleared before the wait, so deliver starts no new callback for this registration while the
  // running one finishes.
  reg->active = false;
  s.registrations.erase(std::remove(s.registrations.begin(), s.registrations.end(), reg),
                        s.registrations.end());
  // A callback that removes its own registration has inCallback above zero until it returns;
  // waiting for that on the event thread would never end.
  if (std::this_thread::get_id() != s.eventThreadId)
    s.changed.wait(lock, [&] { return reg->inCallback == 0; });
  if (s.registrations.empty()) stopEventThread(lock);
}

uint32_t registerEvents(const Call& c, std::string& detail) {
  const _SL_REG_AEN_INPUT_T* in = static_cast<const _SL_REG_AEN_INPUT_T*>(c.p->cmdParam.pointer);
  if (in == nullptr || !roomFor(c, sizeof(_SL_REG_AEN_OUTPUT_T))) return kStatusFailed;
  _SL_REG_AEN_INPUT_T input;
  std::memcpy(&input, in, sizeof input);
  // The count is checked before the loop below uses it as the bound for the entry array.
  if (input.count == 0 || input.count > kMaxAenEntries || input.callback == nullptr)
    return kStatusFailed;
  auto reg = std::make_shared<Registration>();
  reg->callback = input.callback;
  detail = " ctrls=";
  for (uint32_t i = 0; i < input.count; ++i) {
    const KIV_SL_AEN_ENTRY& e = input.entry[i];
    // Every entry is checked before State is touched, so one bad controller or mask rejects the
    // whole request and nothing is registered.
    if (c.fixture.controller(e.ctrlId) == nullptr) return kStatusInvalidController;
    if (e.localeMask == 0) return kStatusInvalidEventMask;
    reg->entries.push_back(e);
    char item[64];
    std::snprintf(item, sizeof item, "%s0x%08x/0x%04x/%d/%u", i ? "," : "", e.ctrlId, e.localeMask,
                  e.eventClass, e.seqNum);
    detail += item;
  }
  State& s = state();
  std::unique_lock<std::mutex> lock(s.lock);
  reg->uniqueId = s.nextUniqueId++;
  // All registrations share one event thread: it starts with the first and stops when the last is
  // removed.
  if (!s.events) {
    // The thread starts at the end of the control file: what was written before is not delivered.
    auto control = std::make_shared<EventThread>();
    if (::pipe2(control->wake, O_CLOEXEC | O_NONBLOCK) != 0) return kStatusMemoryAllocationFailed;
    makeSimDir();
    control->path = eventsPath();
    // If the file does not exist yet, offset and inode stay 0 and everything later written to it
    // is delivered.
    struct stat st;
    if (::stat(control->path.c_str(), &st) == 0) {
      control->offset = st.st_size;
      control->inode = st.st_ino;
    }
    s.events = control;
    control->thread = std::thread(eventLoop, control);
    // The state lock is still held here. deliver needs that lock before it can call anybody, so
    // the thread id and the new registration are in place before the first callback.
    s.eventThreadId = control->thread.get_id();
  }
  s.registrations.push_back(reg);
  lock.unlock();
  _SL_REG_AEN_OUTPUT_T out;
  std::memset(&out, 0, sizeof out);
  out.uniqueId = reg->uniqueId;
  std::memcpy(c.p->pData, &out, sizeof out);
  char id[32];
  std::snprintf(id, sizeof id, " unique=0x%08x", reg->uniqueId);
  detail = id + detail;
  return kStatusOk;
}

uint32_t unregisterEvents(const Call& c, std::string& detail) {
  uint32_t uniqueId = c.p->cmdParam.uniqueId;
  char id[32];
  std::snprintf(id, sizeof id, " unique=0x%08x", uniqueId);
  detail = id;
  State& s = state();
  std::unique_lock<std::mutex> lock(s.lock);
  for (const auto& reg : s.registrations) {
    if (reg->uniqueId == uniqueId) {
      // A second owner, because the removal erases the vector element that reg refers to. The loop
      // must also return right after it, since its iterator is no longer valid.
      std::shared_ptr<Registration> keep = reg;
      removeRegistration(lock, keep);
      return kStatusOk;
    }
  }
  return kStatusFailed;
}

uint32_t exitLibrary() {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.lock);
  // Takes the front element afresh each time, because removal changes the vector and may release
  // the lock, letting other threads change it too.
  while (!s.registrations.empty()) {
    std::shared_ptr<Registration> reg = s.registrations.front();
    removeRegistration(lock, reg);
  }
  s.initialised = false;
  return kStatusOk;
}

// Each filter that is set must agree; -1 skips the test. A rule without filters and with the word
// "any" therefore matches all commands.
bool ruleMatches(const Rule& rule, const _SL_LIB_CMD_PARAM_T* p, long opcode) {
  if (rule.type >= 0 && (rule.type != p->cmdType || rule.cmd != p->cmd)) return false;
  if (rule.opcode >= 0 && rule.opcode != opcode) return false;
  if (rule.ctrl >= 0 && static_cast<uint32_t>(rule.ctrl) != p->ctrlId) return false;
  if (rule.device >= 0 && rule.device != p->pdDeviceId) return false;
  if (rule.target >= 0 && rule.target != p->ldTargetId) return false;
  return true;
}

// The status of the first fail rule that applies (0 when none does), after the matching delays.
uint32_t injected(const Fixture& fixture, const _SL_LIB_CMD_PARAM_T* p, long opcode) {
  // Delays add up: matching rules of 100 ms and 50 ms wait 150 ms. They run before the fail rules,
  // so a failed command is delayed as well, and no lock is held while sleeping.
  for (const Rule& rule : fixture.rules)
    if (!rule.fail && ruleMatches(rule, p, opcode))
      std::this_thread::sleep_for(std::chrono::milliseconds(rule.ms));
  for (const Rule& rule : fixture.rules) {
    if (!rule.fail || !ruleMatches(rule, p, opcode)) continue;
    if (rule.times > 0) {
      std::lock_guard<std::mutex> guard(state().lock);
      long& used = state().failCounts[rule.key];
      // A used-up rule steps aside for later ones. With times=2 the first two matching calls get
      // its status, and the third goes on to the next rule or to normal handling.
      if (used >= rule.times) continue;
      ++used;
    }
    return rule.status;
  }
  return kStatusOk;
}

// Checks run in a fixed order: fixture error, unknown command, injected rules, then
// initialisation. Rules can therefore fail init itself, and they act on commands sent before init.
uint32_t dispatch(_SL_LIB_CMD_PARAM_T* p) {
  if (p == nullptr) return kStatusFailed;
  // Held until the command ends, so the references and pointers taken from the fixture below stay
  // valid if another thread loads a changed file.
  std::shared_ptr<const Fixture> current = loadFixture();
  const Fixture& fixture = *current;
  long opcode = -1;
  // The opcode lies inside the caller's block, so it is read only if the block is large enough.
  // Otherwise it stays -1 and the command is treated as a plain dcmd.
  if (p->cmdType == kTypePassThrough && p->pData != nullptr && p->dataSize >= sizeof(KIV_SL_DCMD_INPUT)) {
    KIV_SL_DCMD_INPUT input;
    std::memcpy(&input, p->pData, sizeof input);
    opcode = input.opcode;
  }
  const char* name = commandName(p->cmdType, p->cmd, opcode);
  char where[96];
  std::snprintf(where, sizeof where, "ctrl=0x%08x", p->ctrlId);
  std::string detail = where;
  if (p->cmdType == kTypeDrive) detail += " device=" + std::to_string(p->pdDeviceId);
  if (p->cmdType == kTypeVolume) detail += " target=" + std::to_string(p->ldTargetId);
  if (p->cmdType == kTypePassThrough) {
    std::snprintf(where, sizeof where, " opcode=0x%08lx", static_cast<unsigned long>(opcode));
    detail += where;
  }
  // Every return from here on goes through this, which gives a command with a non-null block one
  // log line carrying its final status.
  auto finish = [&](uint32_t status, const std::string& extra) {
    record("%d.%d %s %s%s status=0x%04x", p->cmdType, p->cmd, name ? name : "unknown",
           detail.c_str(), extra.c_str(), status);
    return status;
  };
  if (!fixture.error.empty()) return finish(kStatusFailed, " error=\"" + fixture.error + "\"");
  if (name == nullptr) return finish(kStatusFailed, "");

  uint32_t status = injected(fixture, p, opcode);
  if (status != kStatusOk) return finish(status, " injected");

  bool initialised;
  {
    // Copied under the lock and used afterwards without it, because the handlers take the same
    // non-recursive mutex themselves.
    std::lock_guard<std::mutex> guard(state().lock);
    initialised = state().initialised;
  }
  Call c{p, fixture, name, opcode};
  std::string extra;
  if (p->cmdType == kTypeLibrary) {
    switch (p->cmd) {
      case kCmdInitLib:
        if (p->initLib != 1) return finish(kStatusFailed, " bad-init-flag");
        // Init answers with the controller list in the same call, and the library counts as
        // initialised only when the caller's buffer could take that list.
        status = controllerList(c);
        if (status == kStatusOk) {
          std::lock_guard<std::mutex> guard(state().lock);
          state().initialised = true;
        }
        return finish(status, "");
      case kCmdExitLib:
        if (!initialised) return finish(kStatusInitNotDone, "");
        return finish(exitLibrary(), "");
      default: break;
    }
  }
  if (!initialised) return finish(kStatusInitNotDone, "");
  if (p->cmdType == kTypeLibrary) {
    if (p->cmd == kCmdGetCtrlList) return finish(controllerList(c), "");
    if (p->cmd == kCmdRegisterAen) {
      status = registerEvents(c, extra);
      return finish(status, extra);
    }
    // Unregister is the one library command left: init and exit have returned above, and unlisted
    // numbers were rejected by the name lookup.
    status = unregisterEvents(c, extra);
    return finish(status, extra);
  }

  // Commands below address a controller, so an unknown id is answered here before the drive,
  // volume or buffer is looked at.
  const Controller* ctrl = fixture.controller(p->ctrlId);
  if (ctrl == nullptr) return finish(kStatusInvalidController, "");
  switch (p->cmdType) {
    case kTypeController:
      switch (p->cmd) {
        case kCmdCtrlInfo: return finish(controllerInfo(c, *ctrl), "");
        case kCmdCtrlPdList: return finish(driveList(c, *ctrl), "");
        case kCmdCtrlPciInfo: return finish(pciInfo(c, *ctrl), "");
        case kCmdCtrlLdList: return finish(volumeList(c, *ctrl), "");
        case kCmdCtrlEnclList:
          if (!roomFor(c, sizeof(_MR_ENCL_LIST))) return finish(kStatusFailed, "");
          // The fixture has no keyword for enclosures, so the reply is a zeroed block for any
          // controller.
          std::memset(p->pData, 0, sizeof(_MR_ENCL_LIST));
          return finish(kStatusOk, "");
        default: break;
      }
      break;
    case kTypeDrive:
      for (const Drive& d : fixture.drives)
        if (d.ctrl == ctrl->id && d.id == p->pdDeviceId) return finish(driveInfo(c, d), "");
      return finish(kStatusFailed, " no-such-drive");
    case kTypeVolume:
      for (const Volume& v : fixture.volumes) {
        if (v.ctrl != ctrl->id || v.target != p->ldTargetId) continue;
        // The name lookup let just two volume commands through, so anything other than the info
        // command is the member list.
        return finish(p->cmd == kCmdLdInfo ? volumeInfo(c, v) : volumeMembers(c, v), "");
      }
      return finish(kStatusFailed, " no-such-volume");
    case kTypePassThrough: return finish(passThrough(c, *ctrl), "");
    case kTypeEventLog: return finish(eventLogInfo(c, *ctrl), "");
    default: break;
  }
  return finish(kStatusFailed, "");
}

// ---- Injected events ----

// Where the named arguments go, by argument type (the argument bytes are a union).
struct DrivePlace {
  int argTypes[16];
  // Byte offsets into the event arguments: two bytes for the device id and one for the slot.
  int device, slot;
};
// The unused places in each list are zero. For example, argument type 12 with pd=5 and slot=3
// stores the id at bytes 8 and 9 and the slot at byte 11.
const DrivePlace kDrivePlaces[] = {
    {{1, 10, 11, 14, 22, 23, 28, 33, 34, 44, 45, 48, 49, 51, 53, 57}, 0, 3},
    {{15, 35}, 0, 3},
    {{12, 13}, 8, 11},
    {{26}, 16, 19},
    {{29}, 0, 5},
};
struct VolumePlace {
  int argTypes[12];
  int target;
};
// Argument type 13 appears in both tables: its drive id starts at byte 8 and its volume target at
// byte 12, so one event can name both.
const VolumePlace kVolumePlaces[] = {
    {{2, 3, 5, 7, 21, 39, 40, 41, 43, 47, 49, 55}, 0},
    {{8}, 0},
    {{4, 9}, 8},
    {{13}, 12},
    {{6}, 16},
};

template <typename Place, size_t N>
const Place* placeOf(const Place (&places)[N], int argType) {
  // Zero marks the unused places in the lists, so it is skipped; otherwise an event of argument
  // type 0 would match the first row.
  for (const Place& place : places)
    for (int t : place.argTypes)
      if (t != 0 && t == argType) return &place;
  return nullptr;
}

struct Event {
  uint32_t ctrl = 0;
  _SL_EVENT_DETAIL_T detail;
  bool seqGiven = false;
};

bool parseEventLine(const std::string& line, Event& ev, std::string& error) {
  std::vector<std::string> words;
  std::vector<Field> fields;
  if (!splitLine(line, words, fields, error)) return false;
  if (!words.empty()) {
    error = "stray word " + words[0];
    return false;
  }
  // The detail has no initial values of its own, and keys that are left out do not touch it, so
  // this makes zero their default.
  std::memset(&ev.detail, 0, sizeof ev.detail);
  KIV_MR_EVT_DETAIL& d = ev.detail.evtDetail;
  FieldReader r(fields, error);
  r.number("ctrl", ev.ctrl, 0, UINT32_MAX, true);
  ev.detail.ctrlId = ev.ctrl;
  r.number("status", ev.detail.status, 0, 0xFFFF);
  r.number("code", d.code, 0, UINT32_MAX, true);
  r.number("locale", d.locale, 0, 0xFFFF);
  r.number("class", d.eventClass, -128, 127);
  r.number("argtype", d.argType, 0, 255);
  // Remembered separately because 0 is a valid sequence number and cannot stand for a missing one.
  ev.seqGiven = r.number("seq", d.seqNum, 0, UINT32_MAX);
  if (!r.number("time", d.timeStamp, 0, UINT32_MAX))
    d.timeStamp = static_cast<uint32_t>(std::time(nullptr));
  std::string args;
  size_t length = 0;
  // The raw bytes go in first. The pd, slot, ld and new-state keys below then overwrite their own
  // places, so a line can combine both forms.
  if (r.text("args", args) && !parseHexBytes(args, d.args, sizeof d.args, length))
    r.fail("args must be at most 96 bytes of hexadecimal digits");
  uint16_t device = 0, target = 0;
  uint8_t slot = 0;
  uint32_t newState = 0;
  bool hasDevice = r.number("pd", device, 0, 0xFFFF);
  bool hasSlot = r.number("slot", slot, 0, 255);
  bool hasTarget = r.number("ld", target, 0, 0xFFFF);
  bool hasState = r.number("new-state", newState, 0, UINT32_MAX);
  if (hasDevice || hasSlot) {
    const DrivePlace* place = placeOf(kDrivePlaces, d.argType);
    if (place == nullptr) {
      r.fail("argtype " + std::to_string(d.argType) + " carries no drive");
    } else {
      // memcpy because the offset into the byte array need not be aligned for a 16-bit value.
      if (hasDevice) std::memcpy(d.args + place->device, &device, sizeof device);
      if (hasSlot) d.args[place->slot] = slot;
    }
  }
  if (hasTarget) {
    const VolumePlace* place = placeOf(kVolumePlaces, d.argType);
    if (place == nullptr)
      r.fail("argtype " + std::to_string(d.argType) + " carries no volume");
    else
      std::memcpy(d.args + place->target, &target, sizeof target);
  }
  if (hasState) {
    // These three argument types take a new state, stored as four bytes from offset 8.
    if (d.argType != 15 && d.argType != 35 && d.argType != 8)
      r.fail("argtype " + std::to_string(d.argType) + " carries no new state");
    else
      std::memcpy(d.args + 8, &newState, sizeof newState);
  }
  std::string description;
  if (r.text("desc", description)) putText(d.description, sizeof d.description, description);
  return r.finish();
}

// Runs on the event thread. It picks the receivers under the lock, then calls them one after
// another without it, so a slow callback holds up the following receivers and events.
void deliver(Event& ev) {
  State& s = state();
  std::vector<std::shared_ptr<Registration>> targets;
  uint32_t base = 0;
  if (!ev.seqGiven) {
    std::shared_ptr<const Fixture> fixture = loadFixture();
    if (const Controller* c = fixture->controller(ev.ctrl)) base = c->newestSeq;
  }
  {
    std::lock_guard<std::mutex> guard(s.lock);
    // Every injected event counts in the controller's event log, given a sequence number or not.
    uint32_t count = ++s.injected[ev.ctrl];
    if (!ev.seqGiven) ev.detail.evtDetail.seqNum = base + count;
    for (const auto& reg : s.registrations)
      if (reg->active && reg->lists(ev.ctrl)) targets.push_back(reg);
  }
  const KIV_MR_EVT_DETAIL& d = ev.detail.evtDetail;
  if (targets.empty()) {
    recordEvent("event-dropped seq=%u ctrl=0x%08x code=0x%04x (no registration for the controller)",
                d.seqNum, ev.ctrl, d.code);
    return;
  }
  for (const auto& reg : targets) {
    {
      std::lock_guard<std::mutex> guard(s.lock);
      // An earlier callback in this loop or another thread may have removed it since the list was
      // made. The test and the increment share one lock hold, so a remover either prevents the
      // call or waits for it.
      if (!reg->active) continue;
      ++reg->inCallback;
    }
    // No lock is held across the callback: it calls back into the library.
    _SL_EVENT_DETAIL_T copy = ev.detail;
    const uint64_t busyBefore = tBusyNs;
    const int64_t called = monotonicNs();
    uint32_t result = reg->callback(&copy);
    const int64_t ended = monotonicNs();
    // Library time within the callback. Subtracting it from ended minus called leaves what the
    // callback spent on its own work.
    const uint64_t library = tBusyNs - busyBefore;
    {
      std::lock_guard<std::mutex> guard(s.lock);
      --reg->inCallback;
    }
    s.changed.notify_all();
    recordEvent("event seq=%u ctrl=0x%08x code=0x%04x locale=0x%04x class=%d unique=0x%08x "
                "returned=%u called=%lld ended=%lld library=%llu thread-busy=%llu",
                d.seqNum, ev.ctrl, d.code, d.locale, d.eventClass, reg->uniqueId, result,
                static_cast<long long>(called), static_cast<long long>(ended),
                static_cast<unsigned long long>(library),
                static_cast<unsigned long long>(busyBefore));
  }
}

// Reads the lines appended to the control file since the last read and delivers them.
void readControl(EventThread& control) {
  // Opened anew at each pass, so a file that was replaced under the same name is found. While it
  // is missing, the offset is kept.
  int fd = ::open(control.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  // A replaced or truncated file is read from its start.
  if (st.st_ino != control.inode || st.st_size < control.offset) {
    control.offset = 0;
    control.inode = st.st_ino;
  }
  constexpr off_t kMaxLine = 64 * 1024;
  // The size is the one seen at fstat; lines appended later are left for the next pass of the
  // loop.
  while (control.offset < st.st_size && !control.stop.load()) {
    off_t want = std::min<off_t>(st.st_size - control.offset, kMaxLine);
    std::string chunk(static_cast<size_t>(want), '\0');
    ssize_t n = ::pread(fd, &chunk[0], chunk.size(), control.offset);
    if (n <= 0) break;
    chunk.resize(static_cast<size_t>(n));
    // Handles the chunk up to its last newline only. If four bytes "a", newline, "bc" are read at
    // offset 100, "a" is handled, the offset becomes 102 and "bc" is read again once its line is
    // complete.
    size_t end = chunk.rfind('\n');
    if (end == std::string::npos) {
      if (want == kMaxLine) {
        recordEvent("event-error offset=%lld: line longer than %lld bytes, skipped",
               static_cast<long long>(control.offset), static_cast<long long>(kMaxLine));
        control.offset += n;
        continue;
      }
      break;  // an incomplete line: wait for its end
    }
    size_t pos = 0;
    // Stop is tested for each line, so after a callback removes the last registration the
    // remaining lines are not delivered.
    while (pos <= end && !control.stop.load()) {
      size_t nl = chunk.find('\n', pos);
      std::string line = chunk.substr(pos, nl - pos);
      pos = nl + 1;
      size_t first = line.find_first_not_of(" \t\r");
      if (first == std::string::npos || line[first] == '#') continue;
      Event ev;
      std::string error;
      if (!parseEventLine(line, ev, error)) {
        recordEvent("event-error line=\"%s\": %s", line.c_str(), error.c_str());
        continue;
      }
      deliver(ev);
    }
    control.offset += static_cast<off_t>(end + 1);
  }
  ::close(fd);
}

void eventLoop(std::shared_ptr<EventThread> control) {
  std::string dir = control->path.substr(0, control->path.rfind('/'));
  int notify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // Watches the directory and not the file, because the file may not exist yet or may be replaced
  // by a rename. Writes to calls.log in the same directory wake the loop too; it then finds
  // nothing new.
  if (notify >= 0 &&
      ::inotify_add_watch(notify, dir.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO) < 0) {
    ::close(notify);
    notify = -1;
  }
  while (!control->stop.load()) {
    // Reading comes after the watch is in place and before each wait, so a line appended in
    // between leaves a pending notification and poll returns at once.
    readControl(*control);
    struct pollfd fds[2] = {{control->wake[0], POLLIN, 0}, {notify, POLLIN, 0}};
    // Without inotify the file is looked at ten times a second.
    int n = ::poll(fds, notify >= 0 ? 2 : 1, notify >= 0 ? 1000 : 100);
    if (n < 0 && errno != EINTR) break;
    if (notify >= 0 && (fds[1].revents & POLLIN)) {
      char buffer[4096];
      // Empties the non-blocking descriptor; notifications left in it would make every following
      // poll return immediately. Their content is not needed, since readControl compares the file
      // itself.
      while (::read(notify, buffer, sizeof buffer) > 0) {
      }
    }
  }
  if (notify >= 0) ::close(notify);
}

}  // namespace

#ifndef STORELIB_NO_ENTRY_POINT
// The measured time includes injected delays and any wait for a running callback. Calls made from
// within a callback count towards the event thread.
STORELIB_EXPORT uint32_t ProcessLibCommand(_SL_LIB_CMD_PARAM_T* command) {
  auto start = std::chrono::steady_clock::now();
  uint32_t status = dispatch(command);
  auto spent = std::chrono::steady_clock::now() - start;
  const uint64_t ns =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count());
  gBusyNs += ns;
  tBusyNs += ns;
  return status;
}
#else
// The variant without the entry point still has the code, under another name.
STORELIB_EXPORT uint32_t ProcessLibCommandMissing(_SL_LIB_CMD_PARAM_T* command) {
  return dispatch(command);
}
#endif

// Time spent inside ProcessLibCommand, all threads together (for the cache benchmark).
STORELIB_EXPORT uint64_t kivsim_storelib_busy_ns(void) { return gBusyNs.load(); }
// The same, by the calling thread alone (for the event benchmark: the callback's own thread).
STORELIB_EXPORT uint64_t kivsim_storelib_thread_busy_ns(void) { return tBusyNs; }
