#pragma once
// Controller factories and the two process-wide registries of the storage framework.
//
// The storage manager reaches factories only through the factory registry and the factory
// interface. A factory owns its controllers: each entry of its list holds one reference, and every
// list it hands out carries one more reference per entry, which the receiver releases
// (kivControllerRelease). The metadata registry holds one record per controller class; the generic
// factory offers every SCSI host it discovers to those classes in turn.
#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "IkivStorageController.h"

class kivStorageController;

// Factories are process-wide static objects, never deleted through the interface: no virtual
// destructor.
class IkivStorageControllerFactory {
 public:
  // One discovery pass; out receives the factory's controllers, one added reference each.
  // 0 done; a negative value reports failure and the caller skips this factory.
  virtual int discoverControllers(std::vector<IkivStorageController*>& out) = 0;
  // The controllers whose family flags share a bit with the mask, one added reference each.
  virtual void getControllers(uint8_t familyMask, std::vector<IkivStorageController*>& out) = 0;
  virtual void shutdownFactory() = 0;
  virtual void poll() = 0;
  virtual void deleteControllers(uint8_t familyMask) = 0;
  // (chipset id, board id) pairs the factory alone serves; board 0 means any board.
  virtual std::vector<std::tuple<uint32_t, uint32_t>>& getSupportedControllerModels() = 0;

 protected:
  ~IkivStorageControllerFactory() = default;
};

// One record per controller class, keyed by the class name.
struct _KIV_STORAGE_CONTROLLER_CLASS_METADATA {
  std::string className;
  // Offers a discovered SCSI host; true means claimed, with *out the new controller (creation
  // reference) or null. The first-pass flag becomes the controller's foundOnFirstDiscoveryPass.
  bool (*claimDevice)(unsigned int chipsetID, unsigned int boardID, std::string& pciLocation,
                      bool firstPass, kivStorageController** out);
  // Refreshes what the class caches about its vendor interface before a discovery pass.
  void (*refreshVendorInterfaceCache)();
};

// A registry over entries of type T. A unit registers by defining a static object constructed with
// its entry; registering removes every equal entry and appends, so a repeated registration leaves
// one entry, at the end. Written only during static initialisation, before any thread starts, so
// there is no lock.
//
// The list is defined in libkiv only (explicit instantiations for the two entry types), so a library
// loaded beside libkiv registers into the same list instead of a copy of its own.
template <typename T>
class kivRegistryManager {
 public:
  explicit kivRegistryManager(T entry);
  static std::vector<T>& _registryList();
};

extern template class kivRegistryManager<IkivStorageControllerFactory*>;
extern template class kivRegistryManager<_KIV_STORAGE_CONTROLLER_CLASS_METADATA>;

// The generic factory: claims SCSI hosts found in sysfs for the registered controller classes or the
// generic controller class. Not registered in this system; the MegaRAID factory derives from it and
// shares its list, lock, getControllers, shutdownFactory and deleteControllers.
class kivStorageControllerFactory : public IkivStorageControllerFactory {
 public:
  static kivStorageControllerFactory* getInstance();

  int discoverControllers(std::vector<IkivStorageController*>& out) override;
  void getControllers(uint8_t familyMask, std::vector<IkivStorageController*>& out) override;
  void shutdownFactory() override;
  void poll() override;
  void deleteControllers(uint8_t familyMask) override;
  std::vector<std::tuple<uint32_t, uint32_t>>& getSupportedControllerModels() override;

  // The first listed controller that matches the four arguments, or null. Called with the lock held.
  IkivStorageController* FindExistingController(uint32_t chipsetID, uint32_t boardID,
                                                std::string pciLocation, std::string hostPath);

 protected:
  kivStorageControllerFactory();
  // Runs at process exit: frees the list's storage, releases no controller reference.
  ~kivStorageControllerFactory();

  std::vector<IkivStorageController*> _controllerList;  // claim order; one reference per entry
  std::recursive_mutex _controllerLock;                  // guards _controllerList
  struct stat scsiHostStat;    // last recorded status of /sys/class/scsi_host; zero until poll
  struct stat scsiDeviceStat;  // the same for /sys/class/scsi_device
};
