#pragma once
// Install paths and the system manufacturer. The texts are filled lazily by the first getter that
// finds its own text empty, so they can be asked for at any moment, also while libkiv is being loaded
// (static initialisers name their scratch files after the install directory). Nothing here uses the
// logger or the configuration: both are built on these paths.
#include <pthread.h>

#include <string>

// Held by the three getters while they test, fill and copy their text. Recursive so that a getter's
// lazy fill may run the others' work; taken before the SMBIOS reader's mutex, never after it.
extern pthread_mutex_t platformCheckLock;

class platformCheck {
 public:
  // Reads the manufacturer from SMBIOS type 1 and sets both paths. Takes no lock: the daemon calls it
  // first thing at start-up, the getters call it under platformCheckLock.
  static void setDirectoryPath();

  // The install directory ("/opt/orxkiv" under the scratch root; no trailing slash).
  static std::string getDirectoryPath();
  // The startup path ("/opt/orxkiv/vital/orx"): a file-name prefix, not a directory.
  static std::string getStartupFilePath();
  // The SMBIOS system manufacturer; empty while no type-1 record could be read.
  static std::string getCardManufacturer();

 private:
  static std::string& payloadPath();
  static std::string& kivStartupFile();
  static std::string& cardManufacturer();
};
