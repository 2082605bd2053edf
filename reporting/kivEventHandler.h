#pragma once
// Turns events into the compact JSON of the "QuillPost" command and delivers them to the ZVK,
// synchronously for the caller. Until the aggregator has completed its first inventory collection
// only the host boot events and the daemon's start and stop events (356, 359, 360, 434, 435) pass.
#include <string>

#include "kivEvent.h"

class kivEventHandler {
 public:
  // Filters, then builds and sends the event on a short-lived thread of its own and waits for it.
  // 0 when the ZVK took it, 1 when it was dropped or not delivered.
  int generateEvent(kivEvent event);
  // Sends one JSON text as "QuillPost": 0 delivered, 1 not delivered.
  static int sendEventToZVK(std::string json);
  // The compact JSON text of an event, with the host facts of this host.
  static std::string buildEventJson(const kivEvent& event);
  // True for the events that pass before the first inventory collection.
  static bool passesBeforeInventory(int eventID);

  // What became of the events raised on the calling thread since the last reset. A caller that has
  // a manager raise an event for it (the request server's test events) learns from this whether the
  // event reached the ZVK, without every manager's signature carrying the status.
  struct ThreadOutcome {
    int raised = 0;
    int delivered = 0;
  };
  static void resetThreadOutcome();
  static ThreadOutcome threadOutcome();

  // Tests watch every event a producer hands in, before the filter: the service flag, the module
  // name and the part number are not on the wire. Called on the producer's thread; null (the
  // default) watches nothing.
  using Observer = void (*)(const kivEvent& event);
  static void setObserver(Observer observer);
};

// Thread body: builds the JSON of the kivEvent pointed to, logs it and sends it.
extern "C" void* startEventGeneration(void* event);
