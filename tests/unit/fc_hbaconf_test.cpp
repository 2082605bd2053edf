// The hba.conf parser: which lines name a library, what name and path they give, and which paths are
// refused rather than cut, as one table of texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivHbaLoader.h"

namespace {

// One library the parser should report. A refused library is still an entry with its name and
// path, so all three fields are checked for each one.
struct Expected {
  std::string name;
  std::string path;
  // Only a fragment is given, such as "absolute" for a relative path, so the message can be
  // reworded around it without breaking the table.
  std::string refusal;  // a part of the refusal text; empty: the path may be loaded
};

// One row of the table: a whole hba.conf text and everything the parser should make of it. The
// members are filled by position in braces, so their order matters to every row.
struct Case {
  const char* what;
  std::string text;
  // In file order, since the entries are compared index by index; an empty list means that no line
  // of the text yields a library.
  std::vector<Expected> libraries;
  // Libraries found after the table was full: 35 lines against 32 places give 3. Rows that leave
  // it out expect 0.
  size_t beyondTable = 0;
};

std::string times(char c, size_t n) { return std::string(n, c); }

// Builds n valid lines, numbered from 0, so that n = 2 ends with lib1 and /opt/v/lib1.so.
std::string manyLines(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "lib" + std::to_string(i) + "\t/opt/v/lib" + std::to_string(i) + ".so\n";
  return text;
}

// The expected counterpart of manyLines: names and paths must be spelled the same way in both, or
// the rows that fill the table fail. For the overflow row it is called with 32 while the text has
// 35 lines, which also checks that the first 32 are the ones kept.
std::vector<Expected> manyLibraries(int n) {
  std::vector<Expected> libraries;
  for (int i = 0; i < n; ++i)
    libraries.push_back({"lib" + std::to_string(i), "/opt/v/lib" + std::to_string(i) + ".so", ""});
  return libraries;
}

// A std::string rather than a literal, so that the rows can join it to literals with +.
const std::string kPath = "/usr/lib/vmware/libqlsdm.so";

TEST(HbaConf, LinesTable) {
  // Lengths in the rows sit on the limits. "/" and 254 characters make a path of exactly 255. In
  // the 600-character row, "#" and 510 characters fill the first 511, so "evil" starts just where
  // a reader taking the line in pieces would begin the next one.
  const std::vector<Case> cases = {
      {"comment and empty lines are skipped", "# vendor libraries\n\nqla\t" + kPath + "\n",
       {{"qla", kPath, ""}}},
      {"a TAB, two blanks, the path, a blank and a carriage return", "qla\t  " + kPath + " \r\n",
       {{"qla", kPath, ""}}},
      {"one blank separates", "qla " + kPath + "\n", {{"qla", kPath, ""}}},
      {"the TAB wins over an earlier blank", "q la\t" + kPath, {{"q la", kPath, ""}}},
      {"TABs and blanks mixed before the path", "qla\t \t " + kPath + "\t\r\n", {{"qla", kPath, ""}}},
      {"a blank before the first TAB stays in the name", "qla \t" + kPath, {{"qla ", kPath, ""}}},
      {"a name and no separator", "qla\n", {}},
      {"a line that begins with a TAB has no name", "\t" + kPath + "\n", {}},
      {"a blank, then a number sign: no comment, but no name either", " #qla " + kPath + "\n", {}},
      {"a number sign inside a name stays", "q#la\t" + kPath + "\n", {{"q#la", kPath, ""}}},
      {"a separator and nothing after it", "qla\t  \n", {}},
      {"a path of a carriage return alone is empty", "qla\t\r\n", {{"qla", "", "empty path"}}},
      {"a path of disallowed characters alone", "qla\t$$$\n", {{"qla", "$$$", "path alphabet"}}},
      {"a character outside the alphabet is not cut away",
       "qla\t/usr/lib/lib$x.so\n", {{"qla", "/usr/lib/lib$x.so", "path alphabet"}}},
      {"a blank inside the path cuts it", "qla\t/opt/my lib/libqla.so\n", {{"qla", "/opt/my", ""}}},
      {"a comment after a blank", "qla\t" + kPath + " # QLogic 16Gb\n", {{"qla", kPath, ""}}},
      {"a comment after a TAB", "qla\t" + kPath + "\t# QLogic 16Gb\r\n", {{"qla", kPath, ""}}},
      {"text after a carriage return", "qla " + kPath + "\rjunk\n", {{"qla", kPath, ""}}},
      {"text after blanks holding characters outside the alphabet",
       "qla\t" + kPath + "   $(reboot); <x>\n", {{"qla", kPath, ""}}},
      {"a number sign joined to the path is the path's own character",
       "qla\t" + kPath + "#QLogic\n", {{"qla", kPath + "#QLogic", "path alphabet"}}},
      {"a relative path", "qla\tlibqlsdm.so\n", {{"qla", "libqlsdm.so", "not an absolute path"}}},
      {"a name of more than 63 characters is cut",
       times('n', 70) + "\t" + kPath + "\n", {{times('n', 63), kPath, ""}}},
      {"a path of more than 255 characters", "qla\t/" + times('p', 300) + "\n",
       {{"qla", "/" + times('p', 254), "longer than 255"}}},
      {"a path of exactly 255 characters", "qla\t/" + times('p', 254) + "\n",
       {{"qla", "/" + times('p', 254), ""}}},
      {"the rest of a 600-character line is not read as a line of its own",
       "#" + times('x', 510) + "evil\t/tmp/evil.so" + times('y', 72) + "\n" + "qla\t" + kPath + "\n",
       {{"qla", kPath, ""}}},
      {"an over-long line whose path runs into the cut", "qla\t/" + times('p', 600) + "\n",
       {{"qla", "/" + times('p', 254), "runs past"}}},
      {"an over-long line whose path ends in its first 511 characters",
       "qla\t" + kPath + times(' ', 520) + "junk\n", {{"qla", kPath, ""}}},
      {"the last line needs no newline", "a\t/a.so\nb\t/b.so", {{"a", "/a.so", ""}, {"b", "/b.so", ""}}},
      {"refused lines take an index as loadable ones do",
       "a\t/a.so\nb\trelative.so\nc\t/c.so\n",
       {{"a", "/a.so", ""}, {"b", "relative.so", "absolute"}, {"c", "/c.so", ""}}},
      {"32 libraries fill the table", manyLines(32), manyLibraries(32), 0},
      {"more libraries than the table holds", manyLines(35), manyLibraries(32), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const kivhba::Conf conf = kivhba::parseConf(c.text);
    // ASSERT, not EXPECT: the loop below indexes conf.libraries by the expected count and would
    // read past the end of a shorter result. A failure here leaves the whole test, so later rows
    // do not run.
    ASSERT_EQ(conf.libraries.size(), c.libraries.size());
    for (size_t i = 0; i < c.libraries.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(conf.libraries[i].name, c.libraries[i].name);
      EXPECT_EQ(conf.libraries[i].path, c.libraries[i].path);
      // The empty case needs its own exact comparison, because find("") returns 0 on any string
      // and the search below would then accept every refusal.
      if (c.libraries[i].refusal.empty())
        EXPECT_EQ(conf.libraries[i].refusal, "");
      else
        EXPECT_NE(conf.libraries[i].refusal.find(c.libraries[i].refusal), std::string::npos)
            << conf.libraries[i].refusal;
    }
    EXPECT_EQ(conf.beyondTable, c.beyondTable);
  }
}

}  // namespace
