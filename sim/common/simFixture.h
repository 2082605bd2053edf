#pragma once
// What the stand-in libraries share: their fixture-line reader, the fixture text and the call-log
// append. Compiled into each library with hidden visibility, so none of it is exported (but by the
// HBA API stand-in's ordinary build, which exports everything on purpose).
#include <cstdarg>
#include <cstddef>
#include <string>

namespace kivsim {

// One word or one key=value field of a fixture line.
struct Field {
  std::string key, value;
};

enum class Item { End, Word, Field, Bad };

// Reads the next item of line from pos: a bare word (in item.key) or a key=value field whose value
// may be "quoted" with \" \\ \t \n \r \xHH escapes (\x00 puts a NUL into a text). Bad, with error
// set, for a malformed value; End at the end of the line.
Item nextItem(const std::string& line, size_t& pos, Field& item, std::string& error);

// A whole number in [min, max]: decimal, 0x hex or 0 octal; a non-negative one may exceed LLONG_MAX
// no further than INT64_MAX.
bool parseNumber(const std::string& text, long long min, long long max, long long& out);

// Calls parse(line, error) on every line of text but blank ones and # comments. At the first
// that fails, error becomes "fixture line N: why" and the result is false.
template <typename Parse>
bool parseLines(const std::string& text, Parse parse, std::string& error) {
  size_t pos = 0;
  int number = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++number;
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    std::string why;
    if (!parse(line, why)) {
      error = "fixture line " + std::to_string(number) + ": " + why;
      return false;
    }
  }
  return true;
}

// Replaces text with the whole of the file at path (left empty when it cannot be opened).
void readText(const std::string& path, std::string& text);

// Creates dir and each of its parents that is missing.
void makeDirs(const std::string& dir);

// Appends one formatted line to the file at path with a single write, so lines of several threads
// never mix; creates dir when the file cannot be opened at first.
void appendLine(const std::string& dir, const std::string& path, const char* format, va_list args);

}  // namespace kivsim
