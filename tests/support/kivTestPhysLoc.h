#pragma once
// A physical-location interface for tests that set it as the process-wide one: every getter answers
// "cannot tell" as the product's stand-in does; a test overrides only the answers it looks at.
#include <string>

#include "kivPhysLocInterface.h"

namespace kivtest {

class FakePhysLocBase : public kivPhysLocInterface {
 public:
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
  std::string getPhysLocLibraryName() override { return "fake"; }
};

}  // namespace kivtest
