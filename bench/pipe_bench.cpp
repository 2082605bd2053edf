// One client request and its reply through the FIFOs, as kivCli and the request server exchange
// them (reply pipe opened before the request goes out), against an echoing peer thread.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "kivMsgInfra.h"

namespace {

// An echo thread waits on a request FIFO in its own temporary directory and answers each packet it
// receives on a reply FIFO. The benchmark times opening the reply pipe, one request write and the
// matching read. Peer creates both FIFOs before its thread starts, and joins the thread before it
// removes the paths.
struct Peer {
  std::string dir, request, reply;
  std::atomic<bool> stop{false};
  std::thread thread;
  kivFd fd;

  Peer() {
    char tmpl[] = "/tmp/kivpipebench.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    request = dir + "/orxkiv";
    reply = dir + "/orxkivcli";
    if (!kivCreatePipe(request.c_str()) || !kivCreatePipe(reply.c_str())) std::abort();
    // Opened read-write, the descriptor is a writer too, so the thread sees no end of file between
    // two requests.
    fd = kivOpenFifoForReading(request.c_str(), O_RDWR);
    thread = std::thread([this] {
      _KIV_MESSAGE_PACKET in, out;
      while (!stop) {
        // The 50 ms bound lets the loop notice stop while no request is coming.
        if (!kivReceivePacket(fd.get(), &in, 50)) continue;
        kivBuildReplyPacket(&out, 0);
        kivWritePipe(reply.c_str(), &out, 1000);
      }
    });
  }
  ~Peer() {
    stop = true;
    thread.join();
    ::unlink(request.c_str());
    ::unlink(reply.c_str());
    ::rmdir(dir.c_str());
  }
};

void BM_RequestAndReply(benchmark::State& state) {
  Peer peer;
  _KIV_MESSAGE_PACKET request, reply;
  kivBuildRequestPacket(&request, MSG_CODE_TEST_EVENT, "708", static_cast<int32_t>(::getpid()));
  for (auto _ : state) {
    kivFd replyFd = kivOpenFifoForReading(peer.reply.c_str(), O_RDWR);
    if (!kivWritePipe(peer.request.c_str(), &request, 1000) ||
        !kivReceivePacket(replyFd.get(), &reply, 1000)) {
      state.SkipWithError(replyFd.valid() ? "exchange failed" : "no reply pipe");
      break;
    }
  }
}
BENCHMARK(BM_RequestAndReply);

}  // namespace

BENCHMARK_MAIN();
