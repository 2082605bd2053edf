#pragma once
// A stand-in for the daemon's side of the request pipe, for client tests: it owns the request FIFO
// under the scratch root, keeps every packet it reads exactly as it arrived, and answers each one with
// the next of the reply statuses it was given (none left: no reply, as a hung daemon would).
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kivtest {

class FakeRequestServer {
 public:
  // Creates the request FIFO (at the rooted request-pipe path) and starts serving.
  explicit FakeRequestServer(std::vector<uint32_t> replies);
  ~FakeRequestServer();
  FakeRequestServer(const FakeRequestServer&) = delete;
  FakeRequestServer& operator=(const FakeRequestServer&) = delete;

  // Raw 4096-byte packets received so far.
  std::vector<std::string> received();
  // Removes the request FIFO, as an orderly daemon stop does.
  void removePipe();

 private:
  void serve();

  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::deque<uint32_t> replies_;
  std::vector<std::string> received_;
  std::thread thread_;
};

}  // namespace kivtest
