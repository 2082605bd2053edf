/*
 * Plays the receiving end of the request pipe: a thread records each packet and answers it with
 * the next prepared status, until none are left.
 */
#include "kivFakeRequestServer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <stdexcept>

#include "kivMsgInfra.h"
#include "kivPath.h"

namespace kivtest {

FakeRequestServer::FakeRequestServer(std::vector<uint32_t> replies)
    : path_(kivpath::rooted(kivpath::kRequestPipe)), replies_(replies.begin(), replies.end()) {
  if (!kivCreatePipe(path_.c_str())) throw std::runtime_error("cannot create " + path_);
  // Opening for writing as well keeps a writer on the FIFO, so the open does not block and clients
  // closing it cause no end of file.
  kivFd fd = kivOpenFifoForReading(path_.c_str(), O_RDWR);
  if (!fd.valid()) throw std::runtime_error("cannot open " + path_);
  fd_ = fd.release();
  thread_ = std::thread([this] { serve(); });
}

FakeRequestServer::~FakeRequestServer() {
  stop_ = true;
  // Joined before the descriptor is closed, since serve() still reads from it.
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::vector<std::string> FakeRequestServer::received() {
  std::lock_guard<std::mutex> hold(mutex_);
  return received_;
}

void FakeRequestServer::removePipe() { ::unlink(path_.c_str()); }

void FakeRequestServer::serve() {
  while (!stop_) {
    _KIV_MESSAGE_PACKET packet;
    if (!kivReceivePacket(fd_, &packet, 20)) continue;
    uint32_t status = 0;
    bool answer = false;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      received_.emplace_back(reinterpret_cast<const char*>(&packet), sizeof packet);
      if (!replies_.empty()) {
        status = replies_.front();
        replies_.pop_front();
        answer = true;
      }
    }
    // With the replies used up, a packet is still recorded but its sender gets no answer.
    if (!answer) continue;
    _KIV_MESSAGE_PACKET reply;
    kivBuildReplyPacket(&reply, status);
    kivWritePipe(kivReplyPipePath(packet.clientPID).c_str(), &reply, 2000);
  }
}

}  // namespace kivtest
