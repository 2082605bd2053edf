/*
 * Splits fixture lines into items, reads numbers and whole files, and appends log lines, with no
 * state kept between calls. A caller runs nextItem over one line again and again, its pos carrying
 * the place from one item to the next; on Bad, pos stays where it was. File errors are not
 * reported: a failed open leaves the text empty, or drops the log line after one attempt to create
 * the directory.
 */
#include "simFixture.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace kivsim {

Item nextItem(const std::string& line, size_t& pos, Field& item, std::string& error) {
  size_t i = pos;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
  if (i >= line.size()) {
    pos = i;
    return Item::End;
  }
  size_t start = i;
  while (i < line.size() && line[i] != '=' && line[i] != ' ' && line[i] != '\t') ++i;
  item.key = line.substr(start, i - start);
  item.value.clear();
  if (i >= line.size() || line[i] != '=') {
    pos = i;
    return Item::Word;
  }
  ++i;  // '='
  if (i < line.size() && line[i] == '"') {
    ++i;
    bool closed = false;
    while (i < line.size()) {
      char c = line[i++];
      if (c == '"') {
        closed = true;
        break;
      }
      // A backslash that ends the line is kept as text; the quote is then still open, so the item
      // turns out Bad below.
      if (c != '\\' || i >= line.size()) {
        item.value += c;
        continue;
      }
      char e = line[i++];
      switch (e) {
        case 'n': item.value += '\n'; break;
        case 't': item.value += '\t'; break;
        case 'r': item.value += '\r'; break;
        case 'x':
          if (i + 2 > line.size() || !isxdigit(static_cast<unsigned char>(line[i])) ||
              !isxdigit(static_cast<unsigned char>(line[i + 1]))) {
            error = "bad \\x escape in " + item.key;
            return Item::Bad;
          }
          item.value += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
          i += 2;
          break;
        default: item.value += e; break;
      }
    }
    if (!closed) {
      error = "unterminated quote in " + item.key;
      return Item::Bad;
    }
  } else {
    size_t vstart = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    item.value = line.substr(vstart, i - vstart);
  }
  pos = i;
  return Item::Field;
}

bool parseNumber(const std::string& text, long long min, long long max, long long& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long value;
  // A minus sign goes to the signed reader, because strtoull would accept it and wrap the value
  // round to a huge positive one.
  if (text[0] == '-') {
    value = std::strtoll(text.c_str(), &end, 0);
  } else {
    unsigned long long u = std::strtoull(text.c_str(), &end, 0);
    if (u > static_cast<unsigned long long>(INT64_MAX)) return false;
    value = static_cast<long long>(u);
  }
  if (errno != 0 || end == nullptr || *end != '\0' || value < min || value > max) return false;
  out = value;
  return true;
}

void readText(const std::string& path, std::string& text) {
  text.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buffer[65536];
  ssize_t n;
  // An interrupted read is tried again; another error ends the loop and keeps what was read so
  // far.
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
}

void makeDirs(const std::string& dir) {
  // For "/a/b" this tries "/", "/a" and then "/a/b"; mkdir's failure on a directory that exists is
  // ignored.
  for (size_t pos = 1; pos != std::string::npos; pos = dir.find('/', pos + 1))
    ::mkdir(dir.substr(0, pos).c_str(), 0755);
  ::mkdir(dir.c_str(), 0755);
}

void appendLine(const std::string& dir, const std::string& path, const char* format, va_list args) {
  char line[1024];
  int n = std::vsnprintf(line, sizeof line - 1, format, args);
  if (n < 0) return;
  // Leaves room for the newline: a text of 1500 characters is cut to 1022, and 1023 bytes are
  // written.
  size_t length = std::min(static_cast<size_t>(n), sizeof line - 2);
  line[length++] = '\n';
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    makeDirs(dir);
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
  }
  ssize_t ignored = ::write(fd, line, length);
  (void)ignored;
  ::close(fd);
}

}  // namespace kivsim
