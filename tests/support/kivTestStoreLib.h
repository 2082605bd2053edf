#pragma once
// The storage library stand-in (sim/storelib) in tests: its fixture, its control file of injected
// events and its call log, all under <root>/sim/storelib/ (formats in sim/README.md). Every helper
// takes the scratch root's directory, so a child process that inherited KIV_ROOT uses them too.
#include <string>
#include <vector>

namespace kivtest {

// <rootDir>/sim/storelib/<name>.
std::string storelibFile(const std::string& rootDir, const std::string& name);
// Replaces the fixture (read again at every library command) in one rename, so a command running
// meanwhile reads the old or the new file whole.
void writeStorelibFixture(const std::string& rootDir, const std::string& text);
// Installs a committed fixture of sim/fixtures/storelib/ ("server.txt").
void installStorelibFixture(const std::string& rootDir, const std::string& committedName);
// Appends one event line to the control file; the library's event thread delivers it.
void injectStorelibEvent(const std::string& rootDir, const std::string& line);
// Appends all the lines in one write, so the library finds them all at once (a burst).
void injectStorelibEvents(const std::string& rootDir, const std::vector<std::string>& lines);
// The call log: one line per command, delivered event or rejected event line.
std::vector<std::string> storelibCalls(const std::string& rootDir);
// The call-log lines that begin with `prefix` ("1.0 ctrl-info", "event ").
std::vector<std::string> storelibCalls(const std::string& rootDir, const std::string& prefix);
void clearStorelibCalls(const std::string& rootDir);
// "LD_LIBRARY_PATH=<build>/lib/<variant>": "storelib" (complete) or "storelib-noentry".
std::string storelibLibraryPath(const std::string& variant = "storelib");

}  // namespace kivtest
