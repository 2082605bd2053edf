#pragma once
// Whole-file reads and writes: every reader of a file or a descriptor to its end, and every writer
// of a whole text, goes through these, so EINTR, short reads and writes and a size bound are
// handled once.
#include <cstddef>
#include <string>

namespace kivfile {

// Default bound of a whole-file read: larger files are cut there (and reported as cut).
constexpr size_t kDefaultLimit = 16u << 20;

enum class ReadStatus { Ok, Truncated, OpenFailed, ReadFailed };

// Reads fd from its current offset to its end, at most limit bytes, into out (replaced). Truncated
// when more data follows the limit; ReadFailed on a read error (out keeps what was read).
ReadStatus readAll(int fd, std::string& out, size_t limit = kDefaultLimit);

// Opens path read-only (O_CLOEXEC) and reads it whole as readAll does. The path is used as given:
// callers put fixed paths under the scratch root themselves. errno tells why on OpenFailed and
// ReadFailed.
ReadStatus readFile(const std::string& path, std::string& out, size_t limit = kDefaultLimit);

// Writes all of text to fd, across short writes and EINTR. False on a write error (errno set).
bool writeAll(int fd, const std::string& text);

// True for Ok and Truncated: some bytes of the file are in out.
inline bool readable(ReadStatus status) {
  return status == ReadStatus::Ok || status == ReadStatus::Truncated;
}

}  // namespace kivfile
