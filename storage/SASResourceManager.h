#pragma once
// The storage resource manager's static entry points through which controllers and factories ask
// for an immediate rebuild, a push after the next build, and whether a controller model is served by
// a registered factory. The manager object (refresh loop, caches, events) builds on these members.
#include <pthread.h>

class SASResourceManager {
 public:
  // Rebuild the storage cache now: sets refreshCache and wakes the refresh loop.
  static void invalidateInventoryCache();
  // Push the whole inventory after the next cache build; does not wake the loop.
  static void sendInventorytToZVKOnCacheBuild();
  // True when a registered factory lists the chipset with board 0 (any board) or with this board.
  static bool isControllerModelSupported(unsigned int chipsetID, unsigned int boardID);

  static pthread_mutex_t rm_cmutex;  // guards refreshCache and sendInventoryToZVK
  static pthread_cond_t rm_cond;     // wakes the refresh loop
  static bool refreshCache;          // rebuild at the next turn of the loop (true at load)
  static bool sendInventoryToZVK;    // push after the next build
};
