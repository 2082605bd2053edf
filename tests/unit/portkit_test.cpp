/*
 * Checks that the bounded appends cut the result to the buffer size, terminate it and leave later
 * bytes alone.
 */
#include <gtest/gtest.h>
#include <cstring>

#include "portkit.h"

namespace {

struct AppendCase {
  const char* start;
  const char* add;
  // Whole buffer, terminator included: 6 leaves room for "abcde".
  size_t size;
  size_t count;  // (size_t)-1: Str_Strcat
  const char* expected;
};

TEST(Portkit, AppendsStayWithinTheBufferAndTerminate) {
  // In the last row size wins over count: 3 characters may be added, but 5 bytes leave room for
  // one.
  const AppendCase cases[] = {
      {"abc", "def", 16, (size_t)-1, "abcdef"},
      {"abc", "defghij", 6, (size_t)-1, "abcde"},
      {"abcde", "x", 6, (size_t)-1, "abcde"},
      {"", "hello", 3, (size_t)-1, "he"},
      {"abc", "defgh", 16, 2, "abcde"},
      {"abc", "de", 16, 10, "abcde"},
      {"abc", "defgh", 5, 3, "abcd"},
  };
  for (const auto& c : cases) {
    char buf[32];
    // Known filler, so that a write past c.size shows in the loop below.
    std::memset(buf, 'Z', sizeof buf);
    std::strcpy(buf, c.start);
    if (c.count == (size_t)-1)
      Str_Strcat(buf, c.size, c.add);
    else
      Str_Strncat(buf, c.size, c.add, c.count);
    EXPECT_STREQ(buf, c.expected) << c.start << "+" << c.add;
    for (size_t i = c.size; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 'Z') << "wrote past size at " << i;
  }
}

TEST(Portkit, UnterminatedDestinationIsTerminatedNotOverrun) {
  char buf[8];
  // No terminator lies within the 4 bytes passed as size, so index 3 must become one.
  std::memset(buf, 'a', sizeof buf);
  Str_Strcat(buf, 4, "xyz");
  EXPECT_EQ(buf[3], '\0');
  EXPECT_EQ(buf[4], 'a');
}

}  // namespace
