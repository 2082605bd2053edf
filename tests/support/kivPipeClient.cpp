/*
 * Carries one request and its answer over FIFOs: sendRawRequest builds the packet, and
 * exchangePacket makes this process's reply pipe before it writes the request, so the answer has
 * somewhere to go, then reads the answer and removes the pipe.
 */
#include "kivPipeClient.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kivPath.h"

namespace kivtest {

bool exchangePacket(_KIV_MESSAGE_PACKET request, _KIV_MESSAGE_PACKET* reply, int timeoutMs) {
  const int pid = static_cast<int>(::getpid());
  const std::string replyPath = kivReplyPipePath(pid);
  ::unlink(replyPath.c_str());
  if (!kivCreatePipe(replyPath.c_str())) return false;
  // O_RDWR keeps a write end open here, so on Linux the open does not wait for a writer.
  kivFd replyFd = kivOpenFifoForReading(replyPath.c_str(), O_RDWR);
  request.clientPID = pid;
  bool ok = replyFd.valid() &&
            kivWritePipe(kivpath::rooted(kivpath::kRequestPipe).c_str(), &request, 2000) &&
            kivReceivePacket(replyFd.get(), reply, timeoutMs);
  replyFd.reset();
  ::unlink(replyPath.c_str());
  return ok;
}

long sendRawRequest(uint16_t code, const std::string& text, int timeoutMs) {
  _KIV_MESSAGE_PACKET request;
  if (!kivBuildRequestPacket(&request, code, text, 0)) return -1;
  _KIV_MESSAGE_PACKET reply;
  if (!exchangePacket(request, &reply, timeoutMs)) return -1;
  return static_cast<long>(kivReplyStatus(reply));
}

}  // namespace kivtest
