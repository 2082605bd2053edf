#pragma once
// Utility operations and process-wide state of the utilities unit. The operations are non-static
// members called on any object of the class (usually a local one); their state is process-wide.
// Each group below is implemented in its own source file (kivUtils*.cpp).
#include <json/json.h>

#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class kivUtils {
 public:
  // ---- Time texts ----

  // ---- Platform family and GeoID map ----

  // ---- Host facts ----

  // ---- Fibre Channel name maps ----

  // ---- Text, file and directory utilities ----

  // ---- Boot and shutdown times ----
};
