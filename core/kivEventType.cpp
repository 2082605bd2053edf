/*
 * Maps an event ID to its owning type through a switch over single IDs, not ranges: 386 and 388
 * give the Fibre Channel type, but 387 gives -1.
 */
#include "kivEventType.h"

int getEventType(int eventId) {
  switch (eventId) {
    case 708:
      return KIV_EVENT_TYPE_GENERIC;
    case 356: case 359: case 360: case 434: case 435:
      return KIV_EVENT_TYPE_HOST;
    case 678: case 680:
      return KIV_EVENT_TYPE_NIC;
    case 383: case 384: case 385: case 386: case 388: case 390:
      return KIV_EVENT_TYPE_FC;
    case 397: case 398: case 538: case 539: case 540: case 681: case 683:
    case 1179: case 1180: case 1181: case 1182: case 1183:
      return KIV_EVENT_TYPE_STORAGE;
    default:
      return -1;
  }
}
