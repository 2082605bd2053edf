#pragma once
// The storage library's asynchronous event registration as the MegaRAID controllers use it. One
// registration of the process serves every controller: the controller class makes it when the first
// controller enables events after the library is initialised, makes it again when controllers came
// or went and the library's list is no longer the one it names, and withdraws it when the last
// controller object is removed or the factory shuts down (kivMegaRAIDController::enableEvents,
// processDeviceRemoval, withdrawEventRegistration).
//
// Withdrawing waits until the event callbacks that are running have returned, and a running callback
// may be waiting for the factory's lock or a controller's lock: the controllers withdraw holding
// neither. No callback may take kivMegaRAIDController's registration lock either.
#include <cstdint>

class IkivMegaRAIDEventRegistration {
 public:
  // Registers the process-wide event callback; true when the registration is in force.
  virtual bool registerForEvents() = 0;
  // Withdraws it once running callbacks have returned: 0 when no registration is in force any more,
  // otherwise the library's status of the last attempt.
  virtual uint32_t unregisterForEvents() = 0;
  // Whether the registration in force names the controllers the library lists now (true when the
  // list cannot be read: nothing is known to have changed).
  virtual bool namesCurrentControllers() = 0;

 protected:
  ~IkivMegaRAIDEventRegistration() = default;
};
