#include "kivServer.h"

#include <fcntl.h>
#include <json/json.h>
#include <sched.h>
#include <signal.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "IPMIUtils.h"
#include "kivConfig.h"
#include "kivEventHandler.h"
#include "kivFile.h"
#include "kivJobManager.h"
#include "kivLogFormat.h"
#include "kivPath.h"

pthread_t KIVServer::thread;

namespace {

// The stop pipe's read and write ends; not open while no server runs.
kivFd stopReadEnd;
kivFd stopWriteEnd;

const char* const kTag = "KIV_SERVER";
bool threadStarted = false;

void raiseStop() { ::kill(::getpid(), SIGTERM); }
KIVServer::FatalHandler fatalHandler = raiseStop;
KIVServer::Reader requestReader = ::read;

bool injectMode() {
  return ::strcasecmp(kivConfig::getInstance()->getTestEventSettings().c_str(), "inject") == 0;
}

// The client's mode rule, applied again here: the request pipe is the daemon's door, and a client
// other than kivCli may knock. Test mode takes only the generic test event 708 (no locations);
// inject mode takes JSON and any event-ID request.
bool admitted(const _KIV_MESSAGE_PACKET& request, const std::string& text) {
  if (injectMode()) return true;
  if (request.header.messageCode != MSG_CODE_TEST_EVENT) return false;
  if (text.find(' ') != std::string::npos) return false;
  errno = 0;
  long id = std::strtol(text.c_str(), nullptr, 10);
  return errno == 0 && id == 708;
}

// The request pipe: created owner-only, or an existing one reused when it is a FIFO of ours. Anything
// else at the path (a file, a link, someone else's FIFO) is refused: the daemon serves nothing.
kivFd openRequestPipe(const std::string& path) {
  errno = 0;
  const bool created = kivCreatePipe(path.c_str());  // an existing pipe is reused
  const int createErrno = errno;
  kivFd pipe = kivOpenFifoForReading(path.c_str(), O_RDWR);
  if (!pipe.valid()) {
    // Said once, at error level: a daemon that serves no client must say so where operators look.
    const int openErrno = errno;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISFIFO(st.st_mode)) {
      KIV_LOG_ERROR(kTag, "Request pipe %s is not a FIFO: not serving requests.", path.c_str());
    } else {
      const int err = !created && createErrno != EEXIST ? createErrno : openErrno;
      KIV_LOG_ERROR(kTag, "Request pipe %s cannot be opened: %s. Not serving requests.",
                    path.c_str(), std::strerror(err != 0 ? err : ENOENT));
    }
    return pipe;
  }
  // A pipe left by an earlier, looser run is made owner-only. A FIFO of another user is not ours
  // even for root, whose fchmod would succeed while the other owner could still write into it.
  struct stat st;
  if (::fstat(pipe.get(), &st) != 0 || st.st_uid != ::geteuid() || ::fchmod(pipe.get(), 0600) != 0) {
    KIV_LOG_ERROR(kTag, "Request pipe %s is not ours: not serving requests.", path.c_str());
    pipe.reset();
  }
  return pipe;
}

// The user of a live process (its effective user ID), -1 when it cannot be read. The live process
// table, never under the scratch root.
long processUser(int pid) {
  std::string status;
  if (!kivfile::readable(kivfile::readFile("/proc/" + std::to_string(pid) + "/status", status, 16384)))
    return -1;
  const size_t at = status.find("\nUid:");
  if (at == std::string::npos) return -1;
  // "Uid:" real, effective, saved, file-system.
  unsigned long real = 0, effective = 0;
  if (std::sscanf(status.c_str() + at + 5, "%lu %lu", &real, &effective) != 2) return -1;
  return static_cast<long>(effective);
}

// Requests still queued when the stop comes are answered as not sent, within one short budget; those
// left when it runs out (clients that do not take their reply) are dropped, and both are counted in
// one log line. Only what was queued at the stop is taken: blocked clients refill the pipe as fast as
// it is read, and once the pipe is closed they see the daemon gone.
void answerQueuedRequests(int requestFd) {
  int queuedBytes = 0;
  if (::ioctl(requestFd, FIONREAD, &queuedBytes) != 0 || queuedBytes < static_cast<int>(KIV_PACKET_SIZE))
    return;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(KIVServer::kStopAnswerBudgetMs);
  int answered = 0;
  int dropped = 0;
  for (int left = queuedBytes / static_cast<int>(KIV_PACKET_SIZE); left > 0; --left) {
    _KIV_MESSAGE_PACKET request;
    std::memset(&request, 0, sizeof request);
    if (requestReader(requestFd, &request, sizeof request) != static_cast<ssize_t>(sizeof request))
      break;
    const long budget =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int bound = static_cast<int>(std::min<long>(budget, KIVServer::kReplyTimeoutMs));
    if (bound > 0 && sendResponseToClient(request.clientPID, 1, bound))
      ++answered;
    else
      ++dropped;
  }
  KIV_LOG_WARNING(kTag, "Stopping: %d queued requests answered as not sent, %d dropped.", answered,
                  dropped);
}

void closeStopPipe() {
  stopReadEnd.reset();
  stopWriteEnd.reset();
}

// Removes the request pipe only when it is still the FIFO this thread served.
void removeRequestPipe(const std::string& path, const struct stat& served) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode) && st.st_dev == served.st_dev &&
      st.st_ino == served.st_ino)
    ::unlink(path.c_str());
}

}  // namespace

std::string kivLogSafeText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void KIVServer::setFatalHandler(FatalHandler handler) {
  fatalHandler = handler != nullptr ? handler : raiseStop;
}

void KIVServer::setReader(Reader reader) { requestReader = reader != nullptr ? reader : ::read; }

void KIVServer::initializeKIVServer() {
  if (threadStarted) return;
  // The stop pipe exists before the thread does, so a stop that comes early still finds it.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    KIV_LOG_ERROR(kTag, "Unable to open a pipe for serStopPipeFd file descriptor");
    return;
  }
  stopReadEnd.reset(ends[0]);
  stopWriteEnd.reset(ends[1]);
  if (pthread_create(&KIVServer::thread, nullptr, startTestEventServer, nullptr) != 0) {
    KIV_LOG_DEBUG(kTag, "Unable to spawn a thread to handle event.");
    closeStopPipe();
    return;
  }
  threadStarted = true;
}

void KIVServer::stopKIVServer() {
  KIV_LOG_INFO(kTag, "Stopping KIV Server.");
  bool signalled = false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!stopWriteEnd.valid()) {
      KIV_LOG_ERROR(kTag, "Invalid file descriptor");
      signalled = true;  // nothing to signal: the thread has ended or never started
      break;
    }
    const char stop = 'S';
    ssize_t n = ::write(stopWriteEnd.get(), &stop, 1);
    if (n == 1) {
      signalled = true;
      break;
    }
    KIV_LOG_ERROR(kTag, "Unable to write to pipe fd, result: %d, Error: %s",
                  static_cast<int>(n), std::strerror(errno));
  }
  if (!signalled) {
    KIV_LOG_ERROR(kTag, "Unable to write to pipe fd");
    return;
  }
  KIV_LOG_DEBUG(kTag, "For KIV Server to stop, write on serStopPipeFd.");
  if (threadStarted) {
    pthread_join(KIVServer::thread, nullptr);
    threadStarted = false;
  }
  closeStopPipe();
  KIV_LOG_INFO(kTag, "Signalled for stop");
}

bool kivJobManager::startKIVServer() {
  KIVServer::initializeKIVServer();
  return true;
}

void kivJobManager::stopKIVServer() { KIVServer::stopKIVServer(); }

void* startTestEventServer(void*) {
  KIV_LOG_DEBUG(kTag, "KIV Server Thread started.");
  const std::string path = kivpath::rooted(kivpath::kRequestPipe);
  kivFd requestPipe = openRequestPipe(path);
  struct stat served = {};
  if (!requestPipe.valid() || ::fstat(requestPipe.get(), &served) != 0) {
    // Serve nothing, but still wait for the stop: never select on an invalid descriptor.
    KIV_LOG_DEBUG(kTag, "Open of pipe %s failed.", path.c_str());
    requestPipe.reset();
  }
  KIV_LOG_DEBUG(kTag, "fd in read= %d .\n", requestPipe.get());

  bool fatal = false;
  for (;;) {
    fd_set readable;
    FD_ZERO(&readable);
    int highest = stopReadEnd.get();
    FD_SET(stopReadEnd.get(), &readable);
    if (requestPipe.valid()) {
      FD_SET(requestPipe.get(), &readable);
      if (requestPipe.get() > highest) highest = requestPipe.get();
    }
    int n = ::select(highest + 1, &readable, nullptr, nullptr, nullptr);
    KIV_LOG_DEBUG(kTag, "value of n = %d", n);
    if (n == 0) {
      KIV_LOG_DEBUG(kTag, "select() timed out");
      sched_yield();
      continue;
    }
    if (n < 0) {
      KIV_LOG_DEBUG(kTag, "select returned -1.");
      if (errno == EINTR) {
        sched_yield();
        continue;
      }
      // Anything else will fail again at once: stop rather than spin.
      KIV_LOG_ERROR(kTag, "select failed: %s", std::strerror(errno));
      fatal = true;
      break;
    }
    // The stop wins over queued requests: blocked clients refill the pipe as fast as it is read.
    if (FD_ISSET(stopReadEnd.get(), &readable)) break;
    if (requestPipe.valid() && FD_ISSET(requestPipe.get(), &readable)) {
      KIV_LOG_DEBUG(kTag, "Descriptor %d is ready.\n", requestPipe.get());
      _KIV_MESSAGE_PACKET request;
      std::memset(&request, 0, sizeof request);
      ssize_t got = requestReader(requestPipe.get(), &request, sizeof request);
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;  // nothing to read
        KIV_LOG_ERROR(kTag, "recv failed");
        fatal = true;
        break;
      }
      KIV_LOG_DEBUG(kTag, "done reading (%zu bytes)\n", static_cast<size_t>(got));
      if (got != static_cast<ssize_t>(sizeof request)) {
        // Every sender writes one whole packet in one atomic write; a part is no request.
        KIV_LOG_WARNING(kTag, "Dropped a request of %zd bytes (a packet is %zu).", got,
                        sizeof request);
        continue;
      }
      // No exception may leave this thread (it would end the daemon): a request that throws, from
      // here or from a manager it reaches, is answered as not sent.
      int status = 1;
      try {
        status = handleClientRequest(request);
      } catch (const std::exception& e) {
        KIV_LOG_ERROR(kTag, "Request of client %d failed: %s", request.clientPID,
                      kivLogSafeText(e.what()).c_str());
      } catch (...) {
        KIV_LOG_ERROR(kTag, "Request of client %d failed.", request.clientPID);
      }
      sendResponseToClient(request.clientPID, status);
      continue;
    }
  }

  if (!fatal && requestPipe.valid()) answerQueuedRequests(requestPipe.get());
  requestPipe.reset();
  if (served.st_ino != 0) removeRequestPipe(path, served);
  if (fatal) fatalHandler();
  return nullptr;
}

int handleClientRequest(const _KIV_MESSAGE_PACKET& request) {
  // The payload need not end in a NUL: the text is taken up to the first NUL or the packet's end.
  std::string text = kivPayloadText(request);
  KIV_LOG_DEBUG(kTag, "msgFromClient->header.messageCode = %d", request.header.messageCode);
  KIV_LOG_DEBUG(kTag, "msgFromClient->payload = %s", kivLogSafeText(text).c_str());
  KIV_LOG_DEBUG(kTag, "msgFromClient->clientPID = %d", request.clientPID);

  if (!admitted(request, text)) {
    KIV_LOG_WARNING(kTag,
                    "Request of client %d refused: the client mode is test, which admits only the "
                    "test event 708.",
                    request.clientPID);
    return 1;
  }
  if (request.header.messageCode == MSG_CODE_TEST_EVENT) {
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    return sendTestEventWithEventId(buffer.data());
  }

  KIV_LOG_INFO(kTag, "%s", kivLogSafeText(text).c_str());
  Json::CharReaderBuilder reader;
  Json::Value root;
  std::string errors;
  std::istringstream in(text);
  bool parsed = false;
  try {
    parsed = Json::parseFromStream(reader, in, &root, &errors);
  } catch (const std::exception& e) {
    errors = e.what();
  }
  if (!parsed) {
    // Forwarding what the reader left behind would send null or half an event.
    KIV_LOG_WARNING(kTag, "Request of client %d is not JSON, not sent: %s",
                    request.clientPID, kivLogSafeText(errors).c_str());
    return 1;
  }
  Json::ArrayIndex members = (root.isObject() || root.isArray()) ? root.size() : 0;
  if (root.isObject() && members > 1) {
    root["Source"] = "KIV-CLI";
  } else if (members <= 1) {
    KIV_LOG_DEBUG(kTag, "Json packets are invalid");
    KIV_LOG_DEBUG(kTag, "Error: %s", kivLogSafeText(errors).c_str());
  }
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  const std::string json = Json::writeString(writer, root);
  KIV_LOG_INFO(kTag, "%s", json.c_str());
  return kivEventHandler::sendEventToZVK(json) == 0 ? 0 : 1;
}

bool sendResponseToClient(int clientPID, int status, int timeoutMs) {
  // The reply goes only to a live process; its pipe path is built from the ID alone.
  if (clientPID <= 0 || (::kill(clientPID, 0) != 0 && errno != EPERM)) {
    KIV_LOG_WARNING(kTag, "No reply: client process %d does not exist.", clientPID);
    return false;
  }
  // A reply pipe that another user placed at the client's path is not the client's.
  const long user = processUser(clientPID);
  if (user < 0) {
    KIV_LOG_WARNING(kTag, "No reply: the user of client process %d is not known.", clientPID);
    return false;
  }
  const std::string path = kivReplyPipePath(clientPID);
  KIV_LOG_DEBUG(kTag, "Writing to the response named pipe.");
  _KIV_MESSAGE_PACKET reply;
  kivBuildReplyPacket(&reply, static_cast<uint32_t>(status));
  // kivWritePipe refuses a link or anything but a FIFO and gives up after the bound, so a client that
  // went away cannot hold the server, nor the daemon's stop behind it.
  if (!kivWritePipe(path.c_str(), &reply, timeoutMs, -1, user)) {
    KIV_LOG_WARNING(kTag, "No reply written to client %d.", clientPID);
    return false;
  }
  return true;
}

bool jsonValidate(char* text) {
  Json::CharReaderBuilder reader;
  Json::Value root;
  std::string errors;
  bool parsed = false;
  if (text != nullptr) {
    std::istringstream in(text);
    try {
      parsed = Json::parseFromStream(reader, in, &root, &errors);
    } catch (const std::exception& e) {
      errors = e.what();
    }
  }
  if (parsed && (root.isObject() || root.isArray()) && root.size() > 1) return true;
  KIV_LOG_DEBUG(kTag, "kivServer:Json packets are invalid");
  KIV_LOG_DEBUG(kTag, "Error: %s", errors.c_str());
  return false;
}

int sendToZVK(char* text) {
  int result = ipmi::IPMIUtils::ZVK_CLI_Cmd_Execution("QuillPost", text != nullptr ? text : "");
  if (result == 1)
    KIV_LOG_DEBUG(kTag, "FAILURE in logging event to ZVK");
  else
    KIV_LOG_DEBUG(kTag, "SUCCESS in delivering event to ZVK");
  return result;
}
