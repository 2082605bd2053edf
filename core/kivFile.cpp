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
  const ReadStatus status = readAll(fd.get(), out, limit);
  const int saved = errno;  // the read's, not the close's
  fd.reset();
  errno = saved;
  return status;
}

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      // Nothing taken and no error: trying again would spin.
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace kivfile
