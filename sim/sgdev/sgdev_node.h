// Simulated SCSI generic and CSMI nodes: the fixture file of one node, read afresh at every ioctl
// (so a test can change a drive between two commands), and the rules that override its replies.
// Fixture format: see sim/README.md.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sgdev {

using Bytes = std::vector<uint8_t>;

// One action of an "on PREFIX ..." rule, applied in order after the model built its reply.
struct Action {
  enum Kind { Data, Sense, Status, Host, Driver, Short, Resid, Delay, Errno, ReturnCode };
  Kind kind;
  Bytes bytes;     // Data, Sense
  long value = 0;  // the others
};

struct Rule {
  Bytes prefix;  // command bytes (CDB, or the CSMI request code big-endian) it applies to
  std::vector<Action> actions;
};

struct Node {
  std::string kind;  // "drive" or "csmi"
  std::string path;  // the node file
  std::string dir;   // its directory, for relative fixture paths
  std::string name;  // its base name, for the request log
  std::vector<std::pair<std::string, std::string>> props;
  std::vector<Rule> rules;

  // Last value of a key; `fallback` when absent.
  std::string get(const std::string& key, const std::string& fallback = std::string()) const;
  bool has(const std::string& key) const;
  long number(const std::string& key, long fallback) const;
  // Every value of a key, in order.
  std::vector<std::string> all(const std::string& key) const;
  // A path value: absolute, or relative to the node's directory.
  std::string file(const std::string& key) const;
  // The first rule whose prefix begins `command`, or null.
  const Rule* rule(const uint8_t* command, size_t length) const;
};

// Parses a fixture; false (with nothing set) when the text is no node of ours.
bool parseNode(const std::string& text, Node& node);

// Hex digits into bytes; blanks, ':' and '.' between them are ignored. False on other characters
// or an odd digit count.
bool parseHex(const std::string& text, Bytes& out);
std::string hex(const uint8_t* bytes, size_t length);
long toNumber(const std::string& text, long fallback);
std::vector<std::string> words(const std::string& text);

// Whole file; false when it cannot be read.
bool readWhole(const std::string& path, std::string& out);

// Appends one line to the node's request log ($KIV_ROOT/sim/sgdev/NAME.log).
void logLine(const Node& node, const std::string& line);

// Outcome of one SG_IO request as the model and the rules decide it.
struct ScsiOutcome {
  Bytes data;        // what the device sends (already cut to the CDB's allocation length)
  Bytes sense;
  uint8_t status = 0;
  uint8_t host = 0;
  uint8_t driver = 0;
  long shortTo = -1;  // transfer at most this many bytes
  bool residSet = false;
  int resid = 0;
  long delayMs = 0;   // the device needs this long: a shorter request timeout times out
  int err = 0;        // the ioctl itself fails with this errno
};

// The drive's answer to one CDB (SAS drive or SATA drive behind a SAT layer).
void driveAnswer(const Node& node, const uint8_t* cdb, size_t cdbLength, ScsiOutcome& out);
// Check condition with fixed (70h) or descriptor (72h) sense.
void checkCondition(ScsiOutcome& out, bool descriptor, uint8_t key, uint8_t asc, uint8_t ascq);

// Serves one CSMI request on a controller node: 0, or -1 with errno.
int csmiRequest(const Node& node, unsigned long code, uint8_t* buffer);

}  // namespace sgdev
