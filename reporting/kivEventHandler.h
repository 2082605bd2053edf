#pragma once
// Turns events into the compact JSON of the "QuillPost" command and delivers them to the ZVK,
// synchronously for the caller. Until the aggregator has completed its first inventory collection
// only the host boot events and the daemon's start and stop events (356, 359, 360, 434, 435) pass.
#include <string>

#include "kivEvent.h"

class kivEventHandler {
 public:
  // Filters, then builds and sends the event on a short-lived thread of its own and waits for it.
  void generateEvent(kivEvent event);
  // Sends one JSON text as "QuillPost": 0 delivered, 1 not delivered.
  static int sendEventToZVK(std::string json);
  // The compact JSON text of an event, with the host facts of this host.
  static std::string buildEventJson(const kivEvent& event);
  // True for the events that pass before the first inventory collection.
  static bool passesBeforeInventory(int eventID);
};

// Thread body: builds the JSON of the kivEvent pointed to, logs it and sends it.
extern "C" void* startEventGeneration(void* event);
