#pragma once
// Test side of the host manager's stand-ins: the esxtop stand-in (sim/bin/esxtop) and the esxtop
// configuration file the host manager hands it.
#include <string>
#include <vector>

namespace kivtest {

class ScratchRoot;

// Copies the committed sample sim/fixtures/esxtop/batch.csv into the root's sim/esxtop/ (where the
// stand-in reads it) and the product's data/esxtopconf to the install directory under the root.
void installEsxtopFixture(const ScratchRoot& root);
// Replaces the sample the stand-in prints.
void setEsxtopSample(const ScratchRoot& root, const std::string& csv);
// Makes the stand-in exit with `status` after printing (0 puts success back).
void setEsxtopStatus(const ScratchRoot& root, int status);
// The calls recorded by the stand-in, one shell-quoted argument line each.
std::vector<std::string> esxtopCalls(const ScratchRoot& root);

}  // namespace kivtest
