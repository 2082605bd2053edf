/*
 * Move-only holder of a file descriptor in which -1 means none, so a moved-from or released object
 * closes nothing.
 */
#pragma once
// Owner of one descriptor: closed once, never leaked on an early return.
#include <unistd.h>

class kivFd {
 public:
  kivFd() = default;
  explicit kivFd(int fd) : fd_(fd) {}
  ~kivFd() { reset(); }
  kivFd(kivFd&& other) noexcept : fd_(other.release()) {}
  kivFd& operator=(kivFd&& other) noexcept {
    // Without this test a self-move would close the descriptor and leave -1 behind.
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  kivFd(const kivFd&) = delete;
  kivFd& operator=(const kivFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      int old = fd_;
      fd_ = -1;
      ::close(old);
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};
