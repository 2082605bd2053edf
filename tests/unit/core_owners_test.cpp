// The small owners of core/: whole-file reads, dlopen handles and malloc'ed C results.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "kivCPtr.h"
#include "kivDl.h"
#include "kivFile.h"
#include "kivTestSupport.h"

namespace {

// Runs the file helpers against real files in a scratch directory, then checks who owns a library
// handle and malloc'ed results before and after a move. The helper here feeds the read tests: it
// writes in binary mode so that bytes such as an embedded NUL arrive unchanged, and its temporary
// stream is closed at the end of the statement, so the content is on disk before the path is
// returned. Each test builds its own objects, so they need no order among themselves.
std::string writeTemp(const std::string& dir, const std::string& name, const std::string& bytes) {
  std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(KivFile, ReadsWholeFilesWithinTheLimit) {
  kivtest::ScratchRoot dir;
  const std::string big(100000, 'x');
  // The size is what must arrive, not what the file holds: "abcd" with limit 3 gives Truncated and
  // "abc".
  struct Case {
    std::string content;
    size_t limit;
    kivfile::ReadStatus status;
    size_t size;
  } cases[] = {
      {"", 10, kivfile::ReadStatus::Ok, 0},
      {"abc", 3, kivfile::ReadStatus::Ok, 3},        // exactly the limit is whole
      {"abcd", 3, kivfile::ReadStatus::Truncated, 3},
      {big, kivfile::kDefaultLimit, kivfile::ReadStatus::Ok, big.size()},  // several chunks
      {big, 9000, kivfile::ReadStatus::Truncated, 9000},
      {std::string("a\0b", 3), 10, kivfile::ReadStatus::Ok, 3},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string path = writeTemp(dir.dir(), "f" + std::to_string(n++), c.content);
    // Old text in the output shows that a read replaces it: the empty file must leave size 0, not
    // the 5 of "stale".
    std::string out = "stale";
    EXPECT_EQ(kivfile::readFile(path, out, c.limit), c.status) << path;
    EXPECT_EQ(out.size(), c.size) << path;
    EXPECT_EQ(out, c.content.substr(0, c.size)) << path;
  }
  std::string out = "stale";
  EXPECT_EQ(kivfile::readFile(dir.dir() + "/missing", out), kivfile::ReadStatus::OpenFailed);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(kivfile::readable(kivfile::ReadStatus::OpenFailed));
  EXPECT_TRUE(kivfile::readable(kivfile::ReadStatus::Truncated));
}

TEST(KivFile, ReadAllStartsAtTheOffsetAndReportsReadErrors) {
  kivtest::ScratchRoot dir;
  std::string path = writeTemp(dir.dir(), "f", "0123456789");
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The read goes on from the descriptor's own position, so after skipping 4 of 10 bytes the last
  // six are expected.
  ASSERT_EQ(::lseek(fd, 4, SEEK_SET), 4);
  std::string out;
  EXPECT_EQ(kivfile::readAll(fd, out), kivfile::ReadStatus::Ok);
  EXPECT_EQ(out, "456789");
  ::close(fd);
  // A directory opens but cannot be read.
  EXPECT_EQ(kivfile::readFile(dir.dir(), out), kivfile::ReadStatus::ReadFailed);
}

TEST(KivFile, WritesWholeTextsAndReportsWriteErrors) {
  kivtest::ScratchRoot dir;
  const std::string path = dir.dir() + "/w";
  const std::string big(300000, 'y');  // more than a pipe or one write may take at once
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(kivfile::writeAll(fd, big));
  // An empty text counts as success and adds nothing, which the comparison with big below
  // confirms.
  EXPECT_TRUE(kivfile::writeAll(fd, ""));
  ::close(fd);
  std::string back;
  EXPECT_EQ(kivfile::readFile(path, back), kivfile::ReadStatus::Ok);
  EXPECT_EQ(back, big);
  // A descriptor open for reading only takes nothing.
  fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Cleared first, so that EBADF can only come from the write that follows.
  errno = 0;
  EXPECT_FALSE(kivfile::writeAll(fd, "x"));
  EXPECT_EQ(errno, EBADF);
  ::close(fd);
}

TEST(KivDl, ResolvesSymbolsAndReportsFailures) {
  kivDl lib;
  EXPECT_FALSE(lib.loaded());
  EXPECT_EQ(lib.symbol("cos"), nullptr);
  EXPECT_FALSE(lib.open("libkiv-no-such-library.so"));
  EXPECT_FALSE(lib.error().empty());
  // The same object must still open a library after a failed open.
  ASSERT_TRUE(lib.open("libm.so.6")) << lib.error();
  using Cos = double (*)(double);
  Cos cosine = lib.function<Cos>("cos");
  ASSERT_NE(cosine, nullptr);
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
  EXPECT_EQ(lib.symbol("kiv_no_such_symbol"), nullptr);
  EXPECT_NE(lib.error().find("kiv_no_such_symbol"), std::string::npos);

  // The move takes the handle along and leaves the source unloaded, so only one object is left to
  // close it.
  kivDl moved(std::move(lib));
  EXPECT_FALSE(lib.loaded());
  EXPECT_TRUE(moved.loaded());
  moved.reset();
  EXPECT_FALSE(moved.loaded());
}

TEST(KivCPtr, FreesStringsAndNestedArrays) {
  kivCPtr<char> text(strdup("value"));
  EXPECT_STREQ(text.get(), "value");
  // The outer array and both strings are separate malloc blocks; the list takes over all three, so
  // nothing is freed by hand here.
  char** items = static_cast<char**>(std::malloc(2 * sizeof(char*)));
  items[0] = strdup("a");
  items[1] = strdup("b");
  kivCArray<char> list(items, 2);
  ASSERT_EQ(list.size(), 2);
  EXPECT_STREQ(list[1], "b");
  kivCArray<char> other(std::move(list));
  EXPECT_EQ(list.size(), 0);
  EXPECT_EQ(other.size(), 2);
  kivCArray<char> none(nullptr, -1);  // scandir's failure
  // A negative count becomes 0, so a loop up to size() does not run.
  EXPECT_EQ(none.size(), 0);
}

}  // namespace
