#pragma once
// The vendor HBA API library stand-in (sim/hbaapi) in tests: copies of the library under the
// scratch root, hba.conf, each copy's fixture and call log under <root>/sim/hbaapi/ (formats in
// sim/README.md). A copy named <base>.so reads <base>.txt and writes <base>.log. Every helper takes
// the scratch root's directory, so a child process that inherited KIV_ROOT uses them too.
#include <string>
#include <vector>

namespace kivtest {

// The built stand-in, build/lib/hbaapi/libkivhbaapi.so.
std::string hbaapiLibrary();
// Its ordinary build, build/lib/hbaapi-ordinary/libkivhbaordinary.so: every function exported under
// the standard's names, as a vendor library built without care has them.
std::string hbaapiOrdinaryLibrary();
// Copies the stand-in (or `source`, another build of it) to <rootDir>/opt/hbaapi/lib/<base>.so
// (mode 0755, as the loader accepts it) and returns that path.
std::string installHbaapiCopy(const std::string& rootDir, const std::string& base = "libkivhbaapi",
                              const std::string& source = hbaapiLibrary());
// Writes <rootDir>/opt/orxkiv/data/hba.conf (mode 0644).
void writeHbaConf(const std::string& rootDir, const std::string& text);
// Replaces a copy's fixture in one rename, so a call running meanwhile reads the old or the new
// file whole.
void writeHbaapiFixture(const std::string& rootDir, const std::string& text,
                        const std::string& base = "libkivhbaapi");
// The call log of a copy, one line per call; and its lines that begin with `prefix`.
std::vector<std::string> hbaapiCalls(const std::string& rootDir,
                                     const std::string& base = "libkivhbaapi");
std::vector<std::string> hbaapiCalls(const std::string& rootDir, const std::string& base,
                                     const std::string& prefix);
void clearHbaapiCalls(const std::string& rootDir, const std::string& base = "libkivhbaapi");

}  // namespace kivtest
