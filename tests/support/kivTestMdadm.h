#pragma once
// The mdadm stand-in (sim/bin/mdadm) in tests: installed under a scratch root at the paths where the
// product looks for mdadm, printing a platform listing the test sets, failing or printing nothing,
// and recording how it was called (formats in sim/README.md).
#include <string>
#include <vector>

#include "kivTestSupport.h"

namespace kivtest {

// Installs the stand-in at each system path given ("/usr/sbin/mdadm", "/sbin/mdadm") inside the
// root, with `mode` as its file mode (0644: present but not executable).
void installFakeMdadm(const ScratchRoot& root, const std::vector<std::string>& paths,
                      int mode = 0755);
// Removes the stand-in from a system path inside the root.
void removeFakeMdadm(const ScratchRoot& root, const std::string& path);
// What `--detail-platform` prints on standard output, and on standard error, and its exit status.
void setMdadmListing(const ScratchRoot& root, const std::string& listing);
void setMdadmStderr(const ScratchRoot& root, const std::string& text);
void setMdadmExitStatus(const ScratchRoot& root, int status);
// A committed listing of sim/fixtures/mdadm/ ("lewisburg-rste.txt",
// "real/mdadm_detail_platform_02_ubuntu_forum_rst_sata.txt").
std::string mdadmFixture(const std::string& name);
// The recorded calls, one a line: the path the stand-in was run by and its arguments, shell-quoted.
std::vector<std::string> mdadmCalls(const ScratchRoot& root);
void clearMdadmCalls(const ScratchRoot& root);

}  // namespace kivtest
