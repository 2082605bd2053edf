#pragma once
// Physical location of a FRU: a PCI address (and a drive bay or backplane box) turned into the
// 16-hex-digit code of the maker's physical-location library of this platform family.
// "FFFFFFFFFFFFFFFF" means no location. Every caller gets the one process-wide implementation from
// kivPhysLocFactory::getPhysLocInterface().
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "kivDl.h"

// The code every getter answers when a FRU has no location.
constexpr const char* KIV_PHYSLOC_NONE = "FFFFFFFFFFFFFFFF";

// Types of the maker's library contract (the library itself is loaded at run time).
typedef uint32_t physloc_type_t;  // location kind, a 32-bit enumeration in the library
typedef int32_t physloc_rtn_t;    // 0 success, anything else failure

class kivPhysLocInterface {
 public:
  kivPhysLocInterface() = default;
  kivPhysLocInterface(const kivPhysLocInterface&) = delete;
  kivPhysLocInterface& operator=(const kivPhysLocInterface&) = delete;

  virtual bool Initialize() = 0;
  virtual void UnInitialize() = 0;
  // Slot part of the GeoID: "00" on the system board, the add-in slot's two digits, "0" unknown.
  virtual std::string getPCIeSlotForIOSlot(std::string pciAddress) = 0;
  virtual std::string getPhysLocForIOSlot(std::string pciAddress) = 0;
  virtual std::string getPhysLocForNetworkAdapter(std::string pciAddress) = 0;
  virtual std::string getPhysLocForChassisDriveSlot(std::string pciAddress, int bay) = 0;
  virtual std::string getPhysLocForExternalDrive(std::string pciAddress) = 0;
  virtual std::string getPhysLocForChassisStorageBackplane(std::string pciAddress, int box) = 0;
  // 1 same chassis, 0 different, negative when it cannot be decided.
  virtual int checkPCIDevicesLocatedInSameChassis(std::string pciAddress1,
                                                  std::string pciAddress2) = 0;
  // 2 on the system board, 3 add-in card, -4 unknown.
  virtual int checkIfPCICardIsOnBoard(std::string pciAddress) = 0;
  virtual ~kivPhysLocInterface() {}
  virtual std::string getPhysLocLibraryName() = 0;

 protected:
  bool libraryLoaded = false;
  kivDl library;  // the maker's library while loaded
};

// Stands in when the platform family is not recognised or its library cannot be loaded.
class kivMockPhysLocInterface : public kivPhysLocInterface {
 public:
  static kivMockPhysLocInterface* getInstance();

  bool Initialize() override { return true; }
  void UnInitialize() override {}
  std::string getPCIeSlotForIOSlot(std::string) override { return "0"; }
  std::string getPhysLocForIOSlot(std::string) override { return KIV_PHYSLOC_NONE; }
  std::string getPhysLocForNetworkAdapter(std::string) override { return KIV_PHYSLOC_NONE; }
  std::string getPhysLocForChassisDriveSlot(std::string, int) override { return KIV_PHYSLOC_NONE; }
  std::string getPhysLocForExternalDrive(std::string) override { return KIV_PHYSLOC_NONE; }
  std::string getPhysLocForChassisStorageBackplane(std::string, int) override {
    return KIV_PHYSLOC_NONE;
  }
  int checkPCIDevicesLocatedInSameChassis(std::string, std::string) override { return -3; }
  int checkIfPCICardIsOnBoard(std::string) override { return -4; }
  ~kivMockPhysLocInterface() override {}
  std::string getPhysLocLibraryName() override { return "Mock-PL library"; }

  // The single instance and its lock live in these function-local statics.
  static kivMockPhysLocInterface* getSetObjInstance(kivMockPhysLocInterface* instance, bool set) {
    static kivMockPhysLocInterface* objInstance = nullptr;
    if (set) objInstance = instance;
    return objInstance;
  }
  static std::mutex& getInterfaceLock() {
    static std::mutex interfaceLock;
    return interfaceLock;
  }

 private:
  kivMockPhysLocInterface() = default;
};

class kivPhysLocFactory {
 public:
  // Never null; the same object for the life of the process, chosen on the first call.
  static kivPhysLocInterface* getPhysLocInterface();

  static std::atomic<kivPhysLocInterface*> pllInterface;
  static std::mutex factoryLock;
};

kivPhysLocInterface* __kivMockPhysLocInterface__getInstance();
kivPhysLocInterface* __kivJQPhysLocInterface__getInstance();
kivPhysLocInterface* __kivWUTAPhysLocInterface__getInstance();
