#include "kivFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kivFd.h"

namespace kivfile {

ReadStatus readAll(int fd, std::string& out, size_t limit) {
  out.clear();
  char buf[8192];
  for (;;) {
    // One byte past the limit tells a file of exactly limit bytes from a longer one.
    size_t want = sizeof buf;
    if (out.size() + want > limit + 1) want = limit + 1 - out.size();
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadStatus::ReadFailed;
    }
    if (n == 0) return ReadStatus::Ok;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) {
      out.resize(limit);
      return ReadStatus::Truncated;
    }
  }
}

ReadStatus readFile(const std::string& path, std::string& out, size_t limit) {
  out.clear();
  kivFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return ReadStatus::OpenFailed;
  return readAll(fd.get(), out, limit);
}

}  // namespace kivfile
