/*
 * Sets up the esxtop files in a scratch root, namely the sample, the exit status and the
 * configuration, and reads back the log of calls.
 */
#include "kivTestHost.h"

#include <sstream>

#include "kivTestSupport.h"

namespace kivtest {

void installEsxtopFixture(const ScratchRoot& root) {
  root.write("/sim/esxtop/batch.csv", readFile(fixturePath("esxtop/batch.csv")));
  root.write("/opt/orxkiv/data/esxtopconf", readFile(sourceDir() + "/data/esxtopconf"));
  // Sets the status back to 0, so a failing one from an earlier test does not carry over.
  setEsxtopStatus(root, 0);
}

void setEsxtopSample(const ScratchRoot& root, const std::string& csv) {
  root.write("/sim/esxtop/batch.csv", csv);
}

void setEsxtopStatus(const ScratchRoot& root, int status) {
  root.write("/sim/esxtop/exit_status", std::to_string(status) + "\n");
}

std::vector<std::string> esxtopCalls(const ScratchRoot& root) {
  std::vector<std::string> calls;
  std::istringstream in(root.read("/sim/esxtop/calls.log"));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) calls.push_back(line);
  return calls;
}

}  // namespace kivtest
