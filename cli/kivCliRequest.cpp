// One request to the daemon and its reply: check the text, send one packet into the request pipe,
// wait for the reply packet in this client's own pipe, print what the daemon reports.
#include <fcntl.h>
#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "kivCli.h"
#include "kivEventType.h"
#include "kivFile.h"
#include "kivLogFormat.h"
#include "kivMsgInfra.h"
#include "kivPath.h"

char replyPipePath[KIV_CLI_REPLY_PATH_SIZE] = {0};

namespace {

const char* const kTag = "KIV_CLI";
// How long the client waits for the daemon's reply unless KIV_CLI_REPLY_TIMEOUT (seconds) says
// otherwise: a test event waits behind the managers' readiness checks and any inventory push.
constexpr int kDefaultReplyTimeoutSec = 120;
// The daemon keeps its request pipe open while it runs, so a writer finds a reader at once; this only
// bounds the wait when the pipe is left over from a daemon that has gone. Once the daemon has the pipe
// open, a pipe full of other clients' requests is waited out as long as a reply would be.
constexpr int kRequestWriteTimeoutMs = 2000;
// While it waits for the reply the client checks this often that the daemon still runs (an orderly
// stop removes the request pipe).
constexpr int kAliveCheckMs = 250;

// Set once this run has created its reply pipe, so that a second request reuses it and a signal
// during the wait still removes it.
volatile sig_atomic_t replyPipeCreated = 0;

void say(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

int replyTimeoutMs() {
  const char* value = std::getenv("KIV_CLI_REPLY_TIMEOUT");
  if (value != nullptr && *value != '\0') {
    char* end = nullptr;
    long seconds = std::strtol(value, &end, 10);
    if (end != value && *end == '\0' && seconds > 0 && seconds <= 24 * 3600)
      return static_cast<int>(seconds * 1000);
  }
  return kDefaultReplyTimeoutSec * 1000;
}

void onSignal(int sig) {
  if (replyPipeCreated) ::unlink(replyPipePath);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void removeOnSignals() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  // SIGPIPE too: printing the reply into a pipe whose reader has gone ends the run, and the reply
  // pipe must not stay behind in /var/run.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::sigaction(sig, &sa, nullptr);
}

// Creates this run's reply pipe, once per run. A FIFO of the same name can only be left over from a
// process that had this ID and is gone, so it is replaced; anything else at that path is refused.
bool ensureReplyPipe() {
  if (replyPipeCreated) return true;
  std::string path = kivReplyPipePath(static_cast<int>(::getpid()));
  if (path.size() >= sizeof replyPipePath) return false;
  std::snprintf(replyPipePath, sizeof replyPipePath, "%s", path.c_str());
  if (!kivCreatePipe(replyPipePath)) {
    struct stat st;
    if (::lstat(replyPipePath, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != ::geteuid() ||
        ::unlink(replyPipePath) != 0 || !kivCreatePipe(replyPipePath)) {
      replyPipePath[0] = '\0';
      return false;
    }
  }
  replyPipeCreated = 1;
  removeOnSignals();
  return true;
}

bool requestPipePresent(void* path) {
  struct stat st;
  return ::lstat(static_cast<const char*>(path), &st) == 0;
}

const char* kIncomplete = "kivCli: Unable to send TEST EVENT as json string is incomplete.";

}  // namespace

void removeReplyPipe() {
  if (replyPipeCreated) {
    ::unlink(replyPipePath);
    replyPipeCreated = 0;
  }
}

bool validateTestEventJson(const char* text) {
  Json::CharReaderBuilder builder;
  Json::Value root;
  std::string errors;
  std::istringstream in(text != nullptr ? text : "");
  bool parsed = false;
  try {
    parsed = Json::parseFromStream(builder, in, &root, &errors);
  } catch (const std::exception& e) {
    parsed = false;
    errors = e.what();
  }
  Json::ArrayIndex members = (root.isObject() || root.isArray()) ? root.size() : 0;
  if (!parsed || members < 2) {
    say(std::string("kivCli: Unable to send TEST EVENT due to invalid format of json string.") +
        "\n" + "Error: " + (parsed ? std::string() : errors) + "\n");
    return false;
  }
  if (!root.isObject()) {
    // An array has no members to check: it cannot be an event.
    say(std::string("kivCli: Unable to send TEST EVENT due to invalid format of json string.") +
        "\n" + "Error: a JSON event is an object, not an array" + "\n");
    return false;
  }
  for (const char* name :
       {"EventTime", "HostName", "ID", "IPv4Addresses", "OSType", "OSVersion", "Source"}) {
    if (!root.isMember(name)) {
      say(std::string(kIncomplete) + "\n");
      return false;
    }
  }
  const Json::Value& id = root["ID"];
  if (!id.isUInt64()) {
    // A text, a negative or a fractional number, an object: the event-type table cannot be asked.
    say("kivCli: Unable to send TEST EVENT as json string has an invalid ID: it must be a "
        "non-negative whole number.\n");
    return false;
  }
  int type = getEventType(static_cast<int>(static_cast<uint32_t>(id.asUInt64() & 0xffffffffu)));
  switch (type) {
    case 1: case 2: case 5: case 6: case 7:
      return true;
    case 3: case 4:
      if (root.isMember("PhysicalLocation")) return true;
      say(std::string(kIncomplete) + "PhysicalLocation is missing.\n");
      return false;
    default:
      KIV_LOG_DEBUG(kTag, "Packet/file content is not validated for eventID.\n");
      return true;
  }
}

int sendRequestToServer(int kind, const char* argument) {
  if (argument == nullptr) return -2;
  std::string text;
  uint16_t code = 0;
  switch (kind) {
    case KIV_CLI_REQUEST_PACKET:
      text = argument;
      if (text.size() > KIV_MAX_REQUEST_TEXT) {
        say("kivCli: Json Packet is too big to process.\n");
        return -1;
      }
      if (!validateTestEventJson(text.c_str())) return -2;
      code = MSG_CODE_JSON_PACKET;
      break;
    case KIV_CLI_REQUEST_FILE: {
      kivFd fd(::open(argument, O_RDONLY | O_CLOEXEC));
      struct stat st;
      if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) {
        say(std::string("kivCli: Open of JSON input File ") + argument + " failed.\n");
        return -1;
      }
      // Read one byte past the limit at most: a longer file is refused without reading it all.
      const kivfile::ReadStatus status = kivfile::readAll(fd.get(), text, KIV_MAX_REQUEST_TEXT);
      if (status == kivfile::ReadStatus::ReadFailed) {
        say(std::string("kivCli: Open of JSON input File ") + argument + " failed.\n");
        return -1;
      }
      if (status == kivfile::ReadStatus::Truncated) {
        say("kivCli: Json File is too big to process.\n");
        return -1;
      }
      if (!validateTestEventJson(text.c_str())) return -2;
      code = MSG_CODE_JSON_FILE;
      break;
    }
    case KIV_CLI_REQUEST_EVENT_ID:
      text = argument;
      if (text.size() > KIV_MAX_REQUEST_TEXT) return -2;
      code = MSG_CODE_TEST_EVENT;
      break;
    default:
      return -2;
  }

  const std::string prefix = kivpath::rooted(kivpath::kClientPipePrefix);
  if (!ensureReplyPipe()) {
    KIV_LOG_DEBUG(kTag, "%s creation failed.", prefix.c_str());
    return -1;
  }
  // The read end is held open before the request goes out, so the daemon's reply never waits for
  // this client. It is opened read-write: a read-only end opened while the writer of an earlier reply
  // is still closing would report end of file as soon as that writer has gone. Holding a write end
  // itself, the client sees no end of file; a reply that never comes whole ends in the bound.
  kivFd replyFd = kivOpenFifoForReading(replyPipePath, O_RDWR);
  if (!replyFd.valid()) {
    KIV_LOG_DEBUG(kTag, "%s creation failed.", prefix.c_str());
    return -1;
  }

  std::unique_ptr<_KIV_MESSAGE_PACKET> request(new (std::nothrow) _KIV_MESSAGE_PACKET);
  if (!request) {
    KIV_LOG_DEBUG(kTag, "malloc for msgToServer failed.");
    return -1;
  }
  kivBuildRequestPacket(request.get(), code, text, static_cast<int32_t>(::getpid()));
  const std::string requestPipe = kivpath::rooted(kivpath::kRequestPipe);
  const int timeoutMs = replyTimeoutMs();
  if (!kivWritePipe(requestPipe.c_str(), request.get(), kRequestWriteTimeoutMs, timeoutMs)) {
    KIV_LOG_DEBUG(kTag, "Write to %s failed.", requestPipe.c_str());
    return -1;
  }

  std::unique_ptr<_KIV_MESSAGE_PACKET> reply(new (std::nothrow) _KIV_MESSAGE_PACKET());
  if (!reply) {
    KIV_LOG_DEBUG(kTag, "malloc for respFromServer failed.");
    return -1;
  }
  if (!kivReceivePacket(replyFd.get(), reply.get(), timeoutMs, kAliveCheckMs, requestPipePresent,
                        const_cast<char*>(requestPipe.c_str()))) {
    if (!requestPipePresent(const_cast<char*>(requestPipe.c_str())))
      say("kivCli: kivExecutive stopped before it replied.\n");
    else
      say("kivCli: No complete reply from kivExecutive.\n");
    return -1;
  }
  switch (kivReplyStatus(*reply)) {
    case KIV_REPLY_DELIVERED:
      say("kivCli: Test Event sent to ZVK. Please check logs for details.\n");
      break;
    case KIV_REPLY_NOT_DELIVERED:
      say("kivCli: Test Event couldn't be sent to ZVK. Please check logs for details.\n");
      break;
    case KIV_REPLY_MISSING_PROPERTIES:
      say("kivCli: Test Event not sent to ZVK due to missing json properties.\n");
      break;
    default:
      break;
  }
  return 0;
}
