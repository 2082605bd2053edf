#pragma once
// The factory of MegaRAID controller objects: the one storage controller factory of the product, in
// the factory registry from the moment libkiv is loaded. On every discovery pass it brings its list up
// to date with the controller records of the storage library's cache: one kivMegaRAIDController per
// serial number, kept from pass to pass, created for a new serial number and removed when the serial
// number is no longer reported.
//
// The list and the lock are the generic factory's (kivStorageControllerFactory.h), and so are
// getControllers with a family mask and deleteControllers; shutdownFactory withdraws the event
// registration before the generic one empties the list. Discovery, polling and
// removal run on the storage manager's thread; the library's event thread only takes lists
// (getControllers) and releases their references.
#include <cstdint>
#include <tuple>
#include <vector>

#include "kivStorageControllerFactory.h"

class kivMegaRAIDController;

class kivMegaRAIDControllerFactory final : public kivStorageControllerFactory {
 public:
  // The process-wide factory; never null.
  static kivMegaRAIDControllerFactory* getInstance();

  // One pass: out receives every listed controller with one added reference. 0, or -1 with out
  // untouched when the storage library cannot be initialised (the next pass tries again).
  int discoverControllers(std::vector<IkivStorageController*>& out) override;
  // Nothing to poll: the library reports changes by events and at each cache build.
  void poll() override;
  // Withdraws the event registration while the controllers are still listed, then takes them all
  // down as the generic factory does. Called without the factory lock.
  void shutdownFactory() override;
  // (0x005D1000, 0x93631000) and (0x005D1000, any board): the controllers this factory alone serves.
  std::vector<std::tuple<uint32_t, uint32_t>>& getSupportedControllerModels() override;

  using kivStorageControllerFactory::getControllers;
  // The MegaRAID controllers (family mask KIV_STORAGE_FAMILY_MEGARAID), one added reference each.
  void getControllers(std::vector<IkivStorageController*>& out);

  // Marks every listed controller as not reported yet, before a pass matches them again.
  void resetControllerDetection();

  // The storage library has been initialised by this factory.
  static bool isLSILibLoaded;

 private:
  kivMegaRAIDControllerFactory() = default;
  // At process exit: frees the list's storage; the controllers were released at stop.
  ~kivMegaRAIDControllerFactory() = default;

  // A new controller for a library record, appended to the list (which holds its first reference).
  void createController(uint32_t controllerId, const std::string& serialNumber);
};
