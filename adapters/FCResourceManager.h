#pragma once
// The Fibre Channel resource manager (resource type 0).
#include <string>

#include "kivAdapterResourceManager.h"

class FCResourceManager final : public kivAdapterResourceManager {
 public:
  // The process-wide manager, created on first use and destroyed at process exit.
  static FCResourceManager* getInstance();

  // A separate object (the request server makes one per test event): starts no thread, reads
  // nothing.
  FCResourceManager();
  ~FCResourceManager();

  // Raises one injected Fibre Channel event with this ID and physical location, delivered before it
  // returns.
  void generateTestEvent(int id, std::string location);
};
