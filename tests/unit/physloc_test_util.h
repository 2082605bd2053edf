#pragma once
// Helpers of the physical-location and GeoID tests. The state under test is set once per process
// (platform family, split expression, chosen interface), so each scenario runs in a child process
// of the test binary (kivtest::runSelf) inside a scratch root that the parent prepared.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kivTestSupport.h"
#include "kivUtils.h"

namespace physloctest {

inline size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
    ++n;
  return n;
}

// LD_LIBRARY_PATH entry for one build of the stand-in libraries (sim/physloc), or none at all.
inline std::string libraryPath(const std::string& variant) {
  return "LD_LIBRARY_PATH=" + kivtest::libPath(variant);
}

// The child's tests must all have run and passed.
inline void expectChildPassed(const kivtest::RunResult& r) {
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("[  PASSED  ]"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("[  FAILED  ]"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("0 tests"), std::string::npos) << r.output;
}

inline bool isChild() { return std::getenv("KIV_PHYSLOC_CHILD") != nullptr; }
constexpr const char* kChildEnv = "KIV_PHYSLOC_CHILD=1";

// Seams for the codes and factory scenarios: the family and the map as start-up would leave them.
inline void setFamily(const std::string& family) {
  kivUtils::platformFamily = family;
  kivUtils::platformFamilyCached = true;
}
inline void setGeoIDs(const std::map<std::string, std::string>& entries) {
  for (const auto& e : entries) kivUtils::geoIDMap[e.first] = e.second;
}

}  // namespace physloctest
