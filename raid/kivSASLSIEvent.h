#pragma once
// The storage library's asynchronous events (AEN). One process-wide registration serves every
// MegaRAID controller the library lists: the library calls AENCallBack on a thread of its own for
// each event; the callback decodes the event into a KIV_SAS_EVENT_DETAIL, rebuilds the part of the
// library's cache the event concerns and hands the record to the registrant's function
// (handleEvent, kivMegaRAIDEvents.cpp), all on the library's thread.
//
// The remove lock keeps an unregistration from completing while a callback is still running:
// UnregisterForAEN tells the library first (which waits for the callback it runs), then stops new
// callbacks and waits until the running ones have returned, so its caller must hold no lock that the
// registrant's function takes. A later registration re-arms it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "kivStoreLibInterface.h"

// Decoded event class (eventClass).
enum KIV_SAS_EVENT_CLASS : uint32_t {
  KIV_SAS_EVENT_CLASS_DEBUG = 0,
  KIV_SAS_EVENT_CLASS_PROGRESS = 1,
  KIV_SAS_EVENT_CLASS_INFO = 2,
  KIV_SAS_EVENT_CLASS_WARNING = 3,
  KIV_SAS_EVENT_CLASS_CRITICAL = 4,
  KIV_SAS_EVENT_CLASS_FATAL = 5,
  KIV_SAS_EVENT_CLASS_DEAD = 6,
  KIV_SAS_EVENT_CLASS_OTHER = 7,
};

// One decoded library event. It lives on the callback's stack for the length of the callback: a
// registrant copies what it keeps. Only the fields of the event's locale carry meaning.
struct KIV_SAS_EVENT_DETAIL {
  uint32_t eventCode = 0;
  uint32_t eventClass = KIV_SAS_EVENT_CLASS_OTHER;
  std::string eventLocale;       // "PD_EVENT", "LD_EVENT", "CTRL_EVENT", "BBU_EVENT", ...
  uint32_t controllerId = 0;     // the library's controller id of the event
  std::string controllerSerial;  // from the cache; "NotAvailable" when it holds no such controller
  // Drive events: the serial of the cached drive with the event's device id, else "NotAvailable";
  // controller and volume events "NotAvailable"; battery events empty.
  std::string driveSerial;
  int32_t driveSlot = -1;  // drive events: the slot from the arguments, -1 when they carry none
  // Drive state changes: the new firmware state; volume state changes: the new volume state.
  uint32_t newState = 0;
  std::string description;  // the library's text, at most 128 characters
  int32_t targetId = -1;    // volume events: the target id from the arguments, -1 when none
};

typedef void (*KIV_SAS_EVENT_HANDLER)(KIV_SAS_EVENT_DETAIL* event);

// Keeps removal from completing while callbacks run. count holds one reference of the owner plus
// one per running callback; removal drops the owner's and waits until count is 0.
class kivRemoveLockEx {
 public:
  kivRemoveLockEx() = default;
  virtual ~kivRemoveLockEx() = default;
  kivRemoveLockEx(const kivRemoveLockEx&) = delete;
  kivRemoveLockEx& operator=(const kivRemoveLockEx&) = delete;

  // A callback enters: false (and nothing held) once removal has begun.
  bool enter();
  // A callback leaves; the last reference to go wakes the remover.
  void leave();
  // Begins removal (once; later calls return at once) and waits until no callback runs.
  void removeAndWait();
  // After a completed removal, takes the owner's reference again so callbacks are let in.
  void rearm();
  bool isRemoving() const { return removing.load(); }
  int32_t references() const { return count.load(); }

 private:
  std::atomic<bool> removing{false};
  std::atomic<int32_t> count{1};
  std::condition_variable condition;
  std::mutex mutex;
};

class kivSASLSIEvent : public kivStoreLibInterface {
 public:
  // The process-wide object, a second object of the binding's layout whose caches stay empty.
  // Called by the MegaRAID controllers only, one at a time.
  static kivSASLSIEvent* getInstance();

  // Registers AENCallBack for every controller of the library's current controller list whose
  // event-log position can be read; `handler` receives each decoded event. True when a registration
  // is in force.
  bool RegisterForAEN(KIV_SAS_EVENT_HANDLER handler);
  // Withdraws the registration from the library (three attempts, 100 ms apart), then closes the
  // remove lock and waits until no callback runs: 0 when none is in force any more, else the
  // library's status of the last attempt (the registration stays, its events are dropped).
  uint32_t UnregisterForAEN();

  // The event-log information of one controller (newest sequence number first).
  uint32_t IssueEventSequenceInfo(_MR_EVT_LOG_INFO* info, uint32_t controllerId);
  // Sends the registration block; output receives the library's reply.
  uint32_t RegisterAENCall(_SL_REG_AEN_INPUT_T* input, _SL_REG_AEN_OUTPUT_T* output);

  // The unique id of the registration in force (bytes 260-263 of the reply).
  uint32_t uniqueId() const;
  // Whether the library's controller list is the one the registration in force was made from (true
  // when the list cannot be read).
  bool namesCurrentControllers();

  // The registrant's function: null until the first registration that got past initialisation.
  static std::atomic<KIV_SAS_EVENT_HANDLER> _kivSASFunc;
  static kivRemoveLockEx epRemoveLock;

 private:
  kivSASLSIEvent() = default;
  ~kivSASLSIEvent() = default;
};

// The library's entry into the system, on the library's event thread: decodes one event and hands
// it on. Returns the event's status (0 for every event it processes). Never throws.
uint32_t AENCallBack(_SL_EVENT_DETAIL_T* event);
