#pragma once
// The network resource manager (resource type 3).
#include <string>

#include "kivAdapterResourceManager.h"

class NICResourceManager final : public kivAdapterResourceManager {
 public:
  // The process-wide manager, created on first use and destroyed at process exit.
  static NICResourceManager* getInstance();

  // A separate object (the request server makes one per test event): starts no thread, reads
  // nothing.
  NICResourceManager();
  ~NICResourceManager();

  // Raises one injected network event with this ID and physical location, delivered before it
  // returns.
  void generateTestEvent(int id, std::string location);
};
