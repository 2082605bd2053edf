#pragma once
// Which part of the system owns an event ID. The request server routes a client's event-ID request by
// it; the client (in its own build) refuses IDs the daemon would not handle. No state, no logging, no
// dependency beyond this file and its source, so the client can carry its own copy.

enum KIV_EVENT_TYPE : int {
  KIV_EVENT_TYPE_GENERIC = 1,  // the daemon's generic test event, built by the request server itself
  KIV_EVENT_TYPE_HOST = 2,     // host resource manager: boot events, daemon start and stop
  KIV_EVENT_TYPE_NIC = 3,      // network resource manager
  KIV_EVENT_TYPE_FC = 4,       // Fibre Channel resource manager
  KIV_EVENT_TYPE_STORAGE = 5,  // storage (SAS) resource manager
};

// The type of `eventId`, or -1 for an ID outside the table.
int getEventType(int eventId);
