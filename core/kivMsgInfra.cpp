#include "kivMsgInfra.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "kivLogFormat.h"
#include "kivPath.h"

namespace {

const char* const kTag = "KIV_MSGINFRA";

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// A FIFO that is ours to use: present, not a link, a FIFO.
bool isPlainFifo(const char* path, struct stat* out) {
  if (path == nullptr || ::lstat(path, out) != 0) return false;
  return S_ISFIFO(out->st_mode);
}

// The descriptor still names the FIFO that was checked by path (nobody swapped it in between).
bool sameFifo(int fd, const struct stat& checked) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  return S_ISFIFO(st.st_mode) && st.st_dev == checked.st_dev && st.st_ino == checked.st_ino;
}

// A write into a pipe whose reader has gone raises SIGPIPE, which stops the daemon. It is held back on
// this thread for the write and a SIGPIPE that the write itself raised is taken off again.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pending;
    sigemptyset(&pipeSet_);
    sigaddset(&pipeSet_, SIGPIPE);
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet_, &oldSet_);
  }
  ~SigpipeGuard() {
    if (raised_ && !wasPending_) {
      struct timespec zero = {0, 0};
      while (sigtimedwait(&pipeSet_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &oldSet_, nullptr);
  }
  void raised() { raised_ = true; }

 private:
  sigset_t pipeSet_;
  sigset_t oldSet_;
  bool wasPending_ = false;
  bool raised_ = false;
};

}  // namespace

bool kivCreatePipe(const char* path) {
  // Owner-only: anyone who can write the request pipe can make the daemon send events.
  if (path == nullptr || ::mkfifo(path, 0600) != 0) {
    KIV_LOG_DEBUG(kTag, "Creation of Pipe %s failed.", path ? path : "(null)");
    return false;
  }
  KIV_LOG_DEBUG(kTag, "Creation of Pipe %s is successfull.", path);
  return true;
}

bool kivWritePipe(const char* path, _KIV_MESSAGE_PACKET* packet, int timeoutMs, int roomTimeoutMs,
                  long owner) {
  if (packet == nullptr) return false;
  auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  struct stat checked;
  kivFd fd;
  if (isPlainFifo(path, &checked)) {
    // A non-blocking open of a FIFO for writing fails with ENXIO while nobody reads it; wait a little
    // for the reader instead of blocking in open for ever.
    for (;;) {
      int raw = ::open(path, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
      if (raw >= 0) {
        fd.reset(raw);
        break;
      }
      if (errno == EINTR) continue;
      if (errno != ENXIO || remainingMs(deadline) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(10, remainingMs(deadline))));
    }
  }
  KIV_LOG_DEBUG(kTag, "writeFd = %d.\n", fd.get());
  if (!fd.valid() || !sameFifo(fd.get(), checked)) {
    KIV_LOG_DEBUG(kTag, "kivWritePipe: Open of %s failed while writing.", path ? path : "(null)");
    return false;
  }
  // Judged on the open descriptor: the FIFO judged is the one written.
  struct stat opened = {};
  if (owner >= 0 && (::fstat(fd.get(), &opened) != 0 ||
                     (opened.st_uid != static_cast<uid_t>(owner) && opened.st_uid != 0))) {
    KIV_LOG_DEBUG(kTag, "kivWritePipe: %s belongs to user %u, not to %ld.", path,
                  static_cast<unsigned>(opened.st_uid), owner);
    return false;
  }

  if (roomTimeoutMs >= 0) deadline = Clock::now() + std::chrono::milliseconds(roomTimeoutMs);
  SigpipeGuard guard;
  ssize_t written = -1;
  for (;;) {
    // KIV_PACKET_SIZE is the atomic pipe-write size: the write puts all of it in or nothing.
    written = ::write(fd.get(), packet, KIV_PACKET_SIZE);
    if (written >= 0) break;
    if (errno == EINTR) continue;
    if (errno == EPIPE) guard.raised();
    if (errno != EAGAIN) break;
    struct pollfd pfd = {fd.get(), POLLOUT, 0};
    int wait = remainingMs(deadline);
    if (wait == 0) break;
    int n = ::poll(&pfd, 1, wait);
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && (pfd.revents & (POLLERR | POLLNVAL))) {
      if (pfd.revents & POLLERR) guard.raised();
      break;
    }
  }
  KIV_LOG_DEBUG(kTag, "%d bytes written on pipe =%s", static_cast<int>(written), path);
  return written == static_cast<ssize_t>(KIV_PACKET_SIZE);
}

kivFd kivOpenFifoForReading(const char* path, int flags) {
  struct stat checked;
  if (!isPlainFifo(path, &checked)) return kivFd();
  int raw;
  do {
    raw = ::open(path, flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  kivFd fd(raw);
  if (fd.valid() && !sameFifo(fd.get(), checked)) fd.reset();
  return fd;
}

bool kivReceivePacket(int fd, _KIV_MESSAGE_PACKET* packet, int timeoutMs, int sliceMs,
                      bool (*keepWaiting)(void*), void* context) {
  if (fd < 0 || packet == nullptr) return false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  unsigned char buffer[KIV_PACKET_SIZE];
  size_t got = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer + got, KIV_PACKET_SIZE - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      if (got == KIV_PACKET_SIZE) break;
      continue;
    }
    if (n == 0) {
      // End of file. On a fresh read end Linux reports it only after a writer came and went; before
      // any writer it is "nothing yet" and the poll below waits for one.
      struct pollfd pfd = {fd, POLLIN, 0};
      if (::poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLHUP) && !(pfd.revents & POLLIN)) {
        return false;  // the writer closed with no or part of a packet
      }
    } else if (errno != EAGAIN && errno != EINTR) {
      return false;
    }
    int wait = remainingMs(deadline);
    if (wait == 0) return false;
    if (sliceMs > 0) wait = std::min(wait, sliceMs);
    struct pollfd pfd = {fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, wait);
    if (ready < 0 && errno != EINTR) return false;
    if (ready == 0) {
      if (keepWaiting != nullptr && !keepWaiting(context)) return false;
      continue;
    }
    if (ready > 0 && (pfd.revents & POLLNVAL)) return false;
    if (ready > 0 && (pfd.revents & POLLHUP) && !(pfd.revents & POLLIN)) return false;
  }
  std::memcpy(packet, buffer, KIV_PACKET_SIZE);
  return true;
}

bool kivReadPipe(const char* path, _KIV_MESSAGE_PACKET* packet, int timeoutMs) {
  if (packet == nullptr) return false;
  kivFd fd = kivOpenFifoForReading(path, O_RDONLY);
  KIV_LOG_DEBUG(kTag, "readFd = %d.\n", fd.get());
  if (!fd.valid()) {
    KIV_LOG_DEBUG(kTag, "kivReadPipe:Open of %s failed while reading.", path ? path : "(null)");
    return false;
  }
  return kivReceivePacket(fd.get(), packet, timeoutMs);
}

bool kivBuildRequestPacket(_KIV_MESSAGE_PACKET* packet, uint16_t messageCode, const std::string& text,
                           int32_t clientPID) {
  if (packet == nullptr || text.size() > KIV_MAX_REQUEST_TEXT) return false;
  std::memset(packet, 0, sizeof *packet);
  packet->header.packetType = KIV_PACKET_TYPE;
  packet->header.messageCode = messageCode;
  packet->header.payloadLength = static_cast<uint32_t>(text.size());
  packet->clientPID = clientPID;
  std::memcpy(packet->payload, text.data(), text.size());
  return true;
}

void kivBuildReplyPacket(_KIV_MESSAGE_PACKET* packet, uint32_t status) {
  std::memset(packet, 0, sizeof *packet);
  packet->header.packetType = KIV_PACKET_TYPE;
  packet->header.payloadLength = KIV_REPLY_PAYLOAD_LENGTH;
  const uint64_t wide = status;
  std::memcpy(packet->payload, &wide, sizeof wide);
}

uint32_t kivReplyStatus(const _KIV_MESSAGE_PACKET& packet) {
  uint64_t wide = 0;
  std::memcpy(&wide, packet.payload, sizeof wide);
  return static_cast<uint32_t>(wide);
}

std::string kivPayloadText(const _KIV_MESSAGE_PACKET& packet) {
  const char* begin = packet.payload;
  const char* end = static_cast<const char*>(std::memchr(begin, '\0', sizeof packet.payload));
  return std::string(begin, end != nullptr ? end : begin + sizeof packet.payload);
}

std::string kivReplyPipePath(int pid) {
  return kivpath::rooted(kivpath::kClientPipePrefix) + std::to_string(pid);
}
