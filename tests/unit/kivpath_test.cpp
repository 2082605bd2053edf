/*
 * Checks how kivpath::rooted joins the KIV_ROOT environment variable and a path, by setting or
 * unsetting the variable for each row of a table and comparing the result.
 */
#include <gtest/gtest.h>
#include <cstdlib>

#include "kivPath.h"

namespace {

struct RootCase {
  const char* root;  // nullptr: unset
  const char* path;
  const char* expected;
};

TEST(KivPath, RootIsPutInFrontOfAbsolutePathsOnly) {
  const RootCase cases[] = {
      {nullptr, "/dev/ipmi0", "/dev/ipmi0"},
      {"", "/dev/ipmi0", "/dev/ipmi0"},
      {"/tmp/r", "/dev/ipmi0", "/tmp/r/dev/ipmi0"},
      {"/tmp/r/", "/opt/orxkiv", "/tmp/r/opt/orxkiv"},
      {"/", "/opt/orxkiv", "/opt/orxkiv"},
      {"/tmp/r", "relative/file", "relative/file"},
      {"/tmp/r", "", ""},
  };
  for (const auto& c : cases) {
    if (c.root)
      setenv("KIV_ROOT", c.root, 1);
    else
      unsetenv("KIV_ROOT");
    EXPECT_EQ(kivpath::rooted(c.path), c.expected) << "root=" << (c.root ? c.root : "(unset)");
  }
  // The environment belongs to the process, so a root left here would redirect later tests.
  unsetenv("KIV_ROOT");
}

}  // namespace
