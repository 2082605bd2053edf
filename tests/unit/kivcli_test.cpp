// The real kivCli binary under a scratch root against a stand-in request server: the mode by
// options, every message and exit code, the exact request packets, and the reply texts.
#include <dirent.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kivFakeRequestServer.h"
#include "kivMsgInfra.h"
#include "kivTestSupport.h"

namespace {

// Each scenario builds its own scratch root, puts a fake request server on the daemon's side, runs
// the client as a separate process and then compares output, exit status, received packets and the
// reply pipes left in /var/run. The server has to exist before the client starts, because a client
// that finds no daemon fails without sending anything. Most scenarios are rows of one table driven
// by a single loop; the separate tests cover what needs control over timing, path length, standard
// output or the client's process ID.
const std::string kEvent708 =
    R"({"EventTime":"2026-01-05 07:03:09","HostName":"esx01","ID":708,)"
    R"("IPv4Addresses":[{"Address":"10.0.0.5"}],"OSType":104,"OSVersion":"7.0.3","Source":"ops"})";
// Fibre Channel style pair: this text and kEvent385 differ only in the PhysicalLocation member.
// The client refuses this one as incomplete and sends the other, which shows that the member is
// required for ID 385 although ID 708 passes without it.
const std::string kEvent385NoLocation =
    R"({"EventTime":"t","HostName":"h","ID":385,"IPv4Addresses":[],"OSType":104,"OSVersion":"v",)"
    R"("Source":"s"})";
const std::string kEvent385 =
    R"({"EventTime":"t","HostName":"h","ID":385,"IPv4Addresses":[],"OSType":104,"OSVersion":"v",)"
    R"("PhysicalLocation":"0123456789ABCDEF","Source":"s"})";
// Has no PhysicalLocation either, yet it is expected to be sent: an ID the client does not
// classify is passed on without the per-event check that stops ID 385.
const std::string kEvent9999 =
    R"({"EventTime":"t","HostName":"h","ID":9999,"IPv4Addresses":[],"OSType":104,"OSVersion":"v",)"
    R"("Source":"s"})";
// Only HostName is left out, so the refusal can come from nothing else. The ID is 708, which needs
// no location.
const std::string kNoHostName =
    R"({"EventTime":"t","ID":708,"IPv4Addresses":[],"OSType":104,"OSVersion":"v","Source":"s"})";
// The digits are those of a valid ID but quoted, so the refusal depends on the JSON type and not
// on the value.
const std::string kTextId =
    R"({"EventTime":"t","HostName":"h","ID":"708","IPv4Addresses":[],"OSType":104,"OSVersion":"v",)"
    R"("Source":"s"})";
const std::string kNegativeId =
    R"({"EventTime":"t","HostName":"h","ID":-3,"IPv4Addresses":[],"OSType":104,"OSVersion":"v",)"
    R"("Source":"s"})";

// A valid event padded with a filler member to exactly `size` bytes.
std::string eventOfSize(size_t size) {
  // Reopens the object by dropping its closing brace, then adds a string member that the tail
  // closes. kEvent708 has 152 characters, so head is 151 + 6 = 157 and tail is 2; a size of 4078
  // gives 3919 filler characters. The size must be at least 159, since the subtraction is unsigned
  // and would wrap to a huge count below that.
  std::string head = kEvent708.substr(0, kEvent708.size() - 1) + R"(,"Z":")";
  std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// All three have the required 16 characters, and each uses a different letter so that a swapped,
// lost or repeated location shows up in the joined request text.
const std::string kLocA = "AAAAAAAAAAAAAAAA";
const std::string kLocB = "BBBBBBBBBBBBBBBB";
const std::string kLocC = "CCCCCCCCCCCCCCCC";

// Starts with a space because the program path is printed directly before it; the table rows put
// {prog} in front.
const std::string kTestUsage = " [-t|--test-event eventid] [-h]\n";
const std::string kInjectUsage =
    " [-t|--test-event eventid] [-l|--physical-location physicallocation] [-p|--json-packet "
    "jsonpacket] [-f|--json-file jsonfilename] [-h]\n";
// Not a duplicate of kInjectUsage: the text printed for -h has two spaces before
// "physicallocation", the one printed without arguments has one. Output is compared exactly, so
// the two must stay separate.
const std::string kInjectHelp =
    " [-t|--test-event eventid] [-l|--physical-location  physicallocation] [-p|--json-packet "
    "jsonpacket] [-f|--json-file jsonfilename] [-h]\n";
// kSent, kNotSent and kMissing are what the client prints for reply statuses 0, 1 and 2. In the
// table all three go with exit code 0, so a script can tell them apart only by the text.
const std::string kSent = "kivCli: Test Event sent to ZVK. Please check logs for details.\n";
const std::string kNotSent =
    "kivCli: Test Event couldn't be sent to ZVK. Please check logs for details.\n";
const std::string kMissing = "kivCli: Test Event not sent to ZVK due to missing json properties.\n";
const std::string kFailed = "KIV CLI failed. Please check log for details.\n";
// Ends where the reason begins. Rows either append the exact reason or end in "~" when the wording
// after this point is not to be pinned.
const std::string kInvalidFormat =
    "kivCli: Unable to send TEST EVENT due to invalid format of json string.\nError: ";
// Has no line end, because the client may continue the sentence: rows add just a newline for a
// missing general member, or "PhysicalLocation is missing." and a newline for ID 385.
const std::string kIncomplete = "kivCli: Unable to send TEST EVENT as json string is incomplete.";
const std::string kBadLocation =
    "kivCli: invalid Physical Location. \nkivCli: Physical Location should be 16 chars. \n";

// One expected packet. The table uses code 256 for JSON given on the command line, 257 for JSON
// read from a file and 258 for an event ID with its locations; the text is the payload without the
// NUL padding.
struct Request {
  uint16_t code;
  std::string text;
};

struct CliCase {
  std::string name;
  std::string mode;               // CliMode in the configuration; empty: no configuration file
  std::vector<std::string> args;  // "@file" is replaced by the case's file in the scratch root
  std::string output;             // "{prog}" stands for the program path; "~" at the end: prefix
  int exitCode;
  std::vector<Request> requests;  // what the server must receive, in order
  std::vector<uint32_t> replies;  // statuses it answers with
  std::string file;               // content of @file, when used; " " writes an empty file
  bool server;                    // a daemon is listening

  // The defaults let a row stop after the exit code, the requests or the replies. Arguments are
  // positional, so a row that sets a late one must spell out those before it: DaemonNotRunning
  // passes an empty file text only to reach the final false.
  CliCase(std::string n, std::string m, std::vector<std::string> a, std::string out, int code,
          std::vector<Request> req = {}, std::vector<uint32_t> rep = {}, std::string f = "",
          bool listening = true)
      : name(std::move(n)), mode(std::move(m)), args(std::move(a)), output(std::move(out)),
        exitCode(code), requests(std::move(req)), replies(std::move(rep)), file(std::move(f)),
        server(listening) {}
};

// Many refusals exit with 0, such as an unknown option, a bad location or an invalid event ID,
// while a stray argument, oversized input and rejected JSON exit with 1. Scripts may depend on
// either, so each row pins its code. The rows that mix options also fix the order of work: a
// refused -p stops a following -t, but a -p that was sent and answered with status 1 does not, and
// the exit code is then still 0.
std::vector<CliCase> cases() {
  // Several rows sit on a limit. "385", two locations and their spaces take 3 + 17 + 17 = 37
  // characters and fit in 49; a third location would make 54. "708" with 47 zeros is 50, one too
  // many. JSON of 4078 bytes is sent and 4079 is refused, for packet and file alike. 4294968004 is
  // 2^32 + 708, so an ID cut down to 32 bits would wrongly pass as 708. For a file, the request
  // carries its content byte for byte, including a final newline, and not its path.
  return {
      {"NoArgumentsTestMode", "test", {}, "{prog}" + kTestUsage, 0, {}, {}},
      {"NoArgumentsNoConfig", "", {}, "{prog}" + kTestUsage, 0, {}, {}},
      {"NoArgumentsInjectMode", "inject", {}, "{prog}" + kInjectUsage, 0, {}, {}},
      {"TestEvent708", "test", {"-t", "708"}, kSent, 0, {{258, "708"}}, {0}},
      {"TestEvent708LongForm", "test", {"--test-event", "708"}, kSent, 0, {{258, "708"}}, {0}},
      {"TestEventTextSentUnchanged", "test", {"-t", "708abc"}, kSent, 0, {{258, "708abc"}}, {0}},
      {"TestModeRefusesOtherIds", "test", {"-t", "435"}, "Please provide valid EVENTID to kivCli.\n",
       0, {}, {}},
      {"UpperCaseTestMode", "TEST", {"-t", "435"}, "Please provide valid EVENTID to kivCli.\n", 0,
       {}, {}},
      {"InjectModeSendsHostId", "inject", {"-t", "435"}, kSent, 0, {{258, "435"}}, {0}},
      {"CapitalisedInjectMode", "Inject", {"-t", "435"}, kSent, 0, {{258, "435"}}, {0}},
      {"InjectUnknownId", "inject", {"-t", "999"}, "kivCli: Please enter valid eventID.\n", 0, {},
       {}},
      {"InjectIdWithoutDigits", "inject", {"-t", "abc"}, "kivCli: Please enter valid eventID.\n", 0,
       {}, {}},
      {"InjectIdOutOfIntRange", "inject", {"-t", "4294968004"},
       "kivCli: Please enter valid eventID.\n", 0, {}, {}},
      {"TwoLocations", "inject", {"-t", "385", "-l", kLocA, "-l", kLocB}, kSent, 0,
       {{258, "385 " + kLocA + " " + kLocB}}, {0}},
      {"LongFormLocation", "inject", {"-t", "383", "--physical-location", kLocA}, kSent, 0,
       {{258, "383 " + kLocA}}, {0}},
      {"ThirdLocationDoesNotFit", "inject", {"-t", "385", "-l", kLocA, "-l", kLocB, "-l", kLocC},
       "kivCli: Too many physical locations: the event ID and its locations must fit in 49 "
       "characters.\n",
       1, {}, {}},
      {"LaterTestEventReplacesLocations", "inject", {"-t", "385", "-l", kLocA, "-t", "386"}, kSent,
       0, {{258, "386"}}, {0}},
      {"LocationOf15", "inject", {"-t", "385", "-l", std::string(15, 'A')}, kBadLocation, 0, {}, {}},
      {"LocationOf17", "inject", {"-t", "385", "-l", std::string(17, 'A')}, kBadLocation, 0, {}, {}},
      {"LocationBeforeTestEvent", "inject", {"-l", kLocA, "-t", "385"},
       "kivCli: option '-l' should follow option '-t'.\n", 0, {}, {}},
      {"EventIdTooLong", "inject", {"-t", "708" + std::string(47, '0')},
       "kivCli: Event ID text is too long to process: at most 49 characters.\n", 1, {}, {}},
      {"HelpThenTestEvent", "test", {"-h", "-t", "708"}, "{prog}" + kTestUsage + kSent, 0,
       {{258, "708"}}, {0}},
      {"HelpInjectMode", "inject", {"-h"}, "{prog}" + kInjectHelp, 0, {}, {}},
      {"JsonPacketRefusedInTestMode", "test", {"--json-packet", kEvent708},
       " option p is invalid: ignored\n", 0, {}, {}},
      {"JsonFileRefusedInTestMode", "test", {"--json-file", "x"}, " option f is invalid: ignored\n",
       0, {}, {}},
      {"JsonPacketWithoutArgumentRefusedInTestMode", "test", {"--json-packet"},
       " option p is invalid: ignored\n", 0, {}, {}},
      {"LocationWithoutArgumentRefusedInTestMode", "test", {"-t", "708", "--physical-location"},
       " option l is invalid: ignored\n", 0, {}, {}},
      {"LocationRefusedInTestMode", "test", {"-t", "708", "-l", kLocA},
       " option l is invalid: ignored\n", 0, {}, {}},
      {"ShortJsonOptionUnknownInTestMode", "test", {"-p", kEvent708},
       " option p is invalid: ignored\n", 0, {}, {}},
      {"UnknownOption", "test", {"-x"}, " option x is invalid: ignored\n", 0, {}, {}},
      {"UnknownLongOption", "test", {"--bogus"}, " option --bogus is invalid: ignored\n", 0, {}, {}},
      {"VersionLetterIsNotAnOption", "test", {"-v"}, " option v is invalid: ignored\n", 0, {}, {}},
      {"MissingArgument", "test", {"-t"}, " option t requires an argument\n", 0, {}, {}},
      {"MissingArgumentInject", "inject", {"-p"}, " option p requires an argument\n", 0, {}, {}},
      {"StrayArgument", "test", {"-t", "708", "extra"},
       "kivCli: unexpected argument 'extra'.\n{prog}" + kTestUsage, 1, {}, {}},
      {"JsonPacketDelivered", "inject", {"-p", kEvent708}, kSent, 0, {{256, kEvent708}}, {0}},
      {"JsonPacketNotDelivered", "inject", {"-p", kEvent708}, kNotSent, 0, {{256, kEvent708}}, {1}},
      {"ReplyMissingProperties", "inject", {"-p", kEvent708}, kMissing, 0, {{256, kEvent708}}, {2}},
      {"ReplyUnknownStatusPrintsNothing", "inject", {"-p", kEvent708}, "", 0, {{256, kEvent708}},
       {7}},
      {"JsonPacketOf4078IsSent", "inject", {"-p", eventOfSize(4078)}, kSent, 0,
       {{256, eventOfSize(4078)}}, {0}},
      {"JsonPacketOf4079IsTooBig", "inject", {"-p", eventOfSize(4079)},
       "kivCli: Json Packet is too big to process.\n" + kFailed, 1, {}, {}},
      {"JsonFileDelivered", "inject", {"-f", "@file"}, kSent, 0, {{257, kEvent708 + "\n"}}, {0},
       kEvent708 + "\n"},
      {"JsonFileOf4078IsSent", "inject", {"--json-file", "@file"}, kSent, 0,
       {{257, eventOfSize(4078)}}, {0}, eventOfSize(4078)},
      {"JsonFileOf4079IsTooBig", "inject", {"-f", "@file"},
       "kivCli: Json File is too big to process.\n" + kFailed, 1, {}, {}, eventOfSize(4079)},
      {"JsonFileMissing", "inject", {"-f", "/nonexistent/event.json"},
       "kivCli: Open of JSON input File /nonexistent/event.json failed.\n" + kFailed, 1, {}, {}},
      {"EmptyJsonFile", "inject", {"-f", "@file"}, kInvalidFormat + "~", 1, {}, {}, " "},
      {"NotJson", "inject", {"-p", "hello"}, kInvalidFormat + "~", 1, {}, {}},
      {"OneMemberObject", "inject", {"-p", R"({"ID":708})"}, kInvalidFormat + "\n", 1, {}, {}},
      {"ArrayOfTwo", "inject", {"-p", "[1,2]"},
       kInvalidFormat + "a JSON event is an object, not an array\n", 1, {}, {}},
      {"MemberMissing", "inject", {"-p", kNoHostName}, kIncomplete + "\n", 1, {}, {}},
      {"FcEventWithoutLocation", "inject", {"-p", kEvent385NoLocation},
       kIncomplete + "PhysicalLocation is missing.\n", 1, {}, {}},
      {"FcEventWithLocation", "inject", {"-p", kEvent385}, kSent, 0, {{256, kEvent385}}, {0}},
      {"UnclassifiedIdSentUnchecked", "inject", {"-p", kEvent9999}, kSent, 0, {{256, kEvent9999}},
       {0}},
      {"TextIdRefused", "inject", {"-p", kTextId},
       "kivCli: Unable to send TEST EVENT as json string has an invalid ID: it must be a "
       "non-negative whole number.\n",
       1, {}, {}},
      {"NegativeIdRefused", "inject", {"-p", kNegativeId},
       "kivCli: Unable to send TEST EVENT as json string has an invalid ID: it must be a "
       "non-negative whole number.\n",
       1, {}, {}},
      {"TwoRequestsInOneRun", "inject", {"-p", kEvent708, "-t", "708"}, kNotSent + kSent, 0,
       {{256, kEvent708}, {258, "708"}}, {1, 0}},
      {"RefusedJsonStopsTheRun", "inject", {"-p", "[]", "-t", "708"}, kInvalidFormat + "~", 1, {},
       {}},
      {"DaemonNotRunning", "test", {"-t", "708"}, kFailed, 1, {}, {}, "", false},
      {"DaemonNeverReplies", "test", {"-t", "708"},
       "kivCli: No complete reply from kivExecutive.\n" + kFailed, 1, {{258, "708"}}, {}},
  };
}

// Lists reply pipes by name prefix, since the rest of the name differs from one client process to
// the next. A directory that cannot be opened gives an empty list, the same as a clean one, so
// callers create /var/run first for the check to mean something.
std::vector<std::string> leftoverReplyPipes(const kivtest::ScratchRoot& root) {
  std::vector<std::string> names;
  // The deleter closes the directory on every return path; unique_ptr does not call it for a null
  // pointer, so a failed opendir needs no special handling.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root.path("/var/run").c_str()), ::closedir);
  if (!dir) return names;
  while (dirent* entry = ::readdir(dir.get())) {
    // The length 9 is that of "orxkivcli"; change both together.
    if (std::strncmp(entry->d_name, "orxkivcli", 9) == 0) names.push_back(entry->d_name);
  }
  return names;
}

// The mode is pasted into the JSON without escaping, so it must not contain quotes or backslashes.
// Its spelling is kept as given, which lets the table try "TEST" and "Inject".
void writeConfig(const kivtest::ScratchRoot& root, const std::string& mode) {
  root.write("/opt/orxkiv/vital/kiv.conf",
             R"({"CliMode":")" + mode + R"(","LoggingLevel":"error","EnableDebugLog":false})");
}

// Checks the wire layout byte by byte instead of through a shared struct, so that a change of
// layout on the client's side cannot go unnoticed. Numbers are little-endian: code 258 is 2 in
// byte 3 and 1 in byte 4. The label names the table row and request, as the failure is reported
// from inside this helper.
void expectPacket(const std::string& raw, const Request& want, const std::string& label) {
  // Has to be fatal: the index expressions below assume a full packet. It leaves only this helper,
  // and the caller goes on with the next request.
  ASSERT_EQ(raw.size(), KIV_PACKET_SIZE) << label;
  // Goes through unsigned char because a plain char may be signed, and a byte of 128 or more would
  // then spread its sign bits over the other bytes when they are combined.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(raw[i]); };
  EXPECT_EQ(byte(0), 9) << label;
  EXPECT_EQ(byte(1), 0) << label;
  EXPECT_EQ(byte(2), 0) << label;
  EXPECT_EQ(byte(3) | (byte(4) << 8), want.code) << label;
  // The top byte is widened to an unsigned 32-bit value before the shift; as an int, a value of
  // 128 or more would be shifted into the sign bit.
  uint32_t length = byte(5) | (byte(6) << 8) | (byte(7) << 16) | (uint32_t(byte(8)) << 24);
  EXPECT_EQ(length, want.text.size()) << label;
  int32_t pid = static_cast<int32_t>(byte(9) | (byte(10) << 8) | (byte(11) << 16) |
                                     (uint32_t(byte(12)) << 24));
  // The sender's process ID varies from run to run, so only its sign can be checked here.
  EXPECT_GT(pid, 0) << label;
  for (size_t i = 13; i < 17; ++i) EXPECT_EQ(byte(i), 0) << label << " byte " << i;
  EXPECT_EQ(raw.substr(17, want.text.size()), want.text) << label;
  // Searches from the first byte after the text to the end of the packet; npos means that nothing
  // but NUL was found, so no stale buffer content travels with the request.
  EXPECT_EQ(raw.find_first_not_of('\0', 17 + want.text.size()), std::string::npos)
      << label << ": NUL padding to the end";
}

TEST(KivCliOptions, TableOfCases) {
  const std::string program = kivtest::binPath("kivCli");
  for (const CliCase& c : cases()) {
    SCOPED_TRACE(c.name);
    // A new root for each row keeps files, configuration and pipes of one row from influencing the
    // next.
    kivtest::ScratchRoot root;
    root.mkdir("/var/run");
    // Without a configuration file the client is expected to behave as in test mode, which
    // NoArgumentsNoConfig checks by its usage text.
    if (!c.mode.empty()) writeConfig(root, c.mode);
    std::string filePath = root.path("/tmp/event.json");
    // An empty string means that the row uses no file, so an empty file needs a marker of its own:
    // the single space.
    if (!c.file.empty()) kivtest::writeFile(filePath, c.file == " " ? "" : c.file);

    std::vector<std::string> argv = {program};
    for (const auto& a : c.args) argv.push_back(a == "@file" ? filePath : a);

    std::unique_ptr<kivtest::FakeRequestServer> server;
    // Created before the client runs and kept until its packets have been checked. With no server
    // the pointer stays null, which the check of received packets below relies on.
    if (c.server) server.reset(new kivtest::FakeRequestServer(c.replies));
    // The short reply bound keeps DaemonNeverReplies quick; that row gives the server no status to
    // answer with.
    kivtest::RunResult r = kivtest::run(argv, {"KIV_CLI_REPLY_TIMEOUT=1"}, 30);

    // The braces are escaped because they are repetition operators in a regular expression.
    std::string want = std::regex_replace(c.output, std::regex("\\{prog\\}"), program);
    // The emptiness test comes first because back() on an empty string is undefined, and a row may
    // expect no output at all, as for reply status 7.
    if (!want.empty() && want.back() == '~') {
      want.pop_back();
      EXPECT_EQ(r.output.substr(0, want.size()), want) << r.output;
    } else {
      EXPECT_EQ(r.output, want);
    }
    EXPECT_EQ(r.status, c.exitCode) << r.output;
    if (server) {
      std::vector<std::string> got = server->received();
      // Fatal so that the loop cannot index past the expected requests; a mismatch therefore also
      // ends the remaining rows. Rows that expect a refusal have an empty list here, which proves
      // that nothing was sent.
      ASSERT_EQ(got.size(), c.requests.size());
      for (size_t i = 0; i < got.size(); ++i)
        expectPacket(got[i], c.requests[i], c.name + " request " + std::to_string(i));
    }
    EXPECT_TRUE(leftoverReplyPipes(root).empty()) << "reply pipe left behind";
  }
}

// An orderly daemon stop while the client waits removes the request pipe: the client gives up at once
// instead of waiting out its bound.
TEST(KivCliOptions, DaemonStoppingWhileClientWaits) {
  kivtest::ScratchRoot root;
  root.mkdir("/var/run");
  writeConfig(root, "test");
  // With no statuses to give, the server takes the request but leaves the client waiting, which is
  // the state this test needs.
  kivtest::FakeRequestServer server({});
  std::thread stopper([&] {
    // Waits until the request has arrived, so the pipe disappears during the wait for the reply
    // and not before the send. The count bounds this to about 400 x 10 ms = 4 seconds; after that
    // the pipe is removed anyway and the join below cannot hang.
    for (int i = 0; i < 400 && server.received().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    server.removePipe();
  });
  auto start = std::chrono::steady_clock::now();
  kivtest::RunResult r =
      kivtest::run({kivtest::binPath("kivCli"), "-t", "708"}, {"KIV_CLI_REPLY_TIMEOUT=60"}, 30);
  // Joined before any check, because the thread uses the server by reference and a joinable
  // std::thread must not be destroyed.
  stopper.join();
  EXPECT_EQ(r.output, "kivCli: kivExecutive stopped before it replied.\n" + kFailed);
  EXPECT_EQ(r.status, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(leftoverReplyPipes(root).empty());
}

// Under a scratch root deep enough that the reply pipe's path passes 50 characters the client still
// creates its reply pipe and gets the daemon's answer.
TEST(KivCliOptions, DeepScratchRootStillGetsItsReply) {
  kivtest::ScratchRoot root;
  const std::string sub = "/" + std::string(60, 'd');
  root.mkdir(sub + "/var/run");
  root.write(sub + "/opt/orxkiv/vital/kiv.conf",
             R"({"CliMode":"test","LoggingLevel":"error","EnableDebugLog":false})");
  const std::string deep = root.dir() + sub;
  ::setenv("KIV_ROOT", deep.c_str(), 1);
  // Guards the premise: if the path were short, the test would pass without exercising the long
  // case. The 61 characters of the added directory already exceed 50, whatever the process ID.
  ASSERT_GT(kivReplyPipePath(99999).size(), 50u);
  {
    // Built after KIV_ROOT has been changed and destroyed before it is set back, so the server
    // lives entirely under the deep root. The client gets the same root through its own
    // environment list.
    kivtest::FakeRequestServer server({0});
    kivtest::RunResult r = kivtest::run({kivtest::binPath("kivCli"), "-t", "708"},
                                        {"KIV_ROOT=" + deep, "KIV_CLI_REPLY_TIMEOUT=5"}, 30);
    EXPECT_EQ(r.output, kSent);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(server.received().size(), 1u);
  }
  ::setenv("KIV_ROOT", root.dir().c_str(), 1);
}

// Standard output is a pipe whose reader has gone: printing the reply ends the client by SIGPIPE,
// and its reply pipe is still removed.
TEST(KivCliOptions, ClosedOutputPipeLeavesNoReplyPipe) {
  kivtest::ScratchRoot root;
  root.mkdir("/var/run");
  writeConfig(root, "test");
  kivtest::FakeRequestServer server({0});
  int out[2];
  // The read end is closed before the fork, so neither process holds a reader and the client's
  // first write to standard output raises SIGPIPE.
  ASSERT_EQ(::pipe(out), 0);
  ::close(out[0]);
  const std::string program = kivtest::binPath("kivCli");
  // Forks directly because the test needs its own broken standard output. The child resets SIGPIPE
  // to the default, since an ignored signal stays ignored across exec and the write would then
  // merely fail. If exec fails, the child exits with 127, which the WIFSIGNALED check reports.
  pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(out[1], 1);
    ::execl(program.c_str(), program.c_str(), "-t", "708", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Requires death by the signal itself, not an ordinary exit: the client must clean up and still
  // end as a SIGPIPE victim, so that its parent sees the true cause.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
  // Shows that the client got as far as sending its request, so the missing reply pipe is the
  // result of removal and not of an early failure.
  EXPECT_EQ(server.received().size(), 1u);
  EXPECT_TRUE(leftoverReplyPipes(root).empty()) << "reply pipe left behind";
}

// The reply pipe's name is this client's: a FIFO left there by a gone process with the same ID is
// replaced; a file or a link there is never touched and the request fails.
TEST(KivCliOptions, ReplyPathAlreadyTaken) {
  // One kind of object placed at the reply path before the client gets to it. The victim is a
  // separate file that only the link case points to, but it is checked in all cases.
  struct TakenCase {
    std::string name;
    std::function<void(const std::string&, const std::string&)> make;  // (path, victim)
    std::string output;
    int exitCode;
  };
  const std::vector<TakenCase> takenCases = {
      {"StaleFifo", [](const std::string& p, const std::string&) { ::mkfifo(p.c_str(), 0600); },
       kSent, 0},
      {"RegularFile", [](const std::string& p, const std::string&) {
         kivtest::writeFile(p, "keep me");
       }, kFailed, 1},
      {"LinkToFile", [](const std::string& p, const std::string& victim) {
         ASSERT_EQ(::symlink(victim.c_str(), p.c_str()), 0);
       }, kFailed, 1},
  };
  for (const auto& c : takenCases) {
    SCOPED_TRACE(c.name);
    kivtest::ScratchRoot root;
    root.mkdir("/var/run");
    writeConfig(root, "test");
    const std::string victim = root.path("/tmp/victim");
    kivtest::writeFile(victim, "victim");
    kivtest::FakeRequestServer server({0});
    std::string taken;
    // The reply path contains the client's process ID, so it can be occupied only once that
    // process exists; the callback receives the ID, creates the object and keeps the path for the
    // checks afterwards.
    kivtest::RunResult r = kivtest::run({kivtest::binPath("kivCli"), "-t", "708"}, {}, 30,
                                        [&](pid_t pid) {
                                          taken = kivReplyPipePath(pid);
                                          c.make(taken, victim);
                                        });
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.status, c.exitCode);
    // A client that opened or replaced the link's target would change this content.
    EXPECT_EQ(kivtest::readFile(victim), "victim");
    if (c.name == "RegularFile") {
      EXPECT_EQ(kivtest::readFile(taken), "keep me");
    }
    if (c.name == "StaleFifo") {
      // The stale FIFO must be gone as well as replaced. exists() takes a path relative to the
      // root, so the root's own prefix is cut off the full path first.
      EXPECT_FALSE(root.exists(taken.substr(root.dir().size())));
    }
  }
}

}  // namespace
