#pragma once
// Physical location on the JQ platform family (libpl0909.so).
#include <mutex>
#include <string>
#include <vector>

#include "kivPhysLocInterface.h"
#include "kivPhysLocLibrary.h"

class kivJQPhysLocInterface : public kivPhysLocInterface {
 public:
  static kivJQPhysLocInterface* getInstance();

  bool Initialize() override;
  void UnInitialize() override;
  std::string getPCIeSlotForIOSlot(std::string pciAddress) override;
  std::string getPhysLocForIOSlot(std::string pciAddress) override;
  std::string getPhysLocForNetworkAdapter(std::string pciAddress) override;
  std::string getPhysLocForChassisDriveSlot(std::string pciAddress, int bay) override;
  std::string getPhysLocForExternalDrive(std::string pciAddress) override;
  std::string getPhysLocForChassisStorageBackplane(std::string pciAddress, int box) override;
  int checkPCIDevicesLocatedInSameChassis(std::string pciAddress1, std::string pciAddress2) override;
  int checkIfPCICardIsOnBoard(std::string pciAddress) override;
  ~kivJQPhysLocInterface() override {}
  std::string getPhysLocLibraryName() override;
  // Fills the library's record from the GeoID parts, the kind and the slot text ("NA" for none) and
  // returns the library's code, or "FFFFFFFFFFFFFFFF" (status 1 for parts it refuses, else the
  // library's return value).
  virtual std::string physlocEncode(std::string pciAddress, std::vector<std::string> parts,
                                    physloc_type_t kind, physloc_rtn_t* status, std::string slot);

  static std::mutex interfaceLock;
  static kivJQPhysLocInterface* objInstance;

 private:
  kivJQPhysLocInterface() = default;
  friend struct kivphysloc::LibraryOps<kivJQPhysLocInterface>;

  kivphysloc::InitDataFunc initDataFunc = nullptr;
  kivphysloc::EncodeFunc encodeFunc = nullptr;
};
