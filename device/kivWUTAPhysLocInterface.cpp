/*
 * Binds one platform's constant table to the shared physical-location code: each override hands
 * its arguments to the LibraryOps template, together with the table, this object or both, and
 * returns the result unchanged. The object is a process-wide singleton created on first request.
 * Creating it and calling Initialize are separate steps here, since getInstance does not call
 * Initialize itself.
 */
#include "kivWUTAPhysLocInterface.h"

namespace {

using Ops = kivphysloc::LibraryOps<kivWUTAPhysLocInterface>;

// Filled by position, so the values must stay in the order in which Platform declares its fields;
// swapping two of the same type would still compile.
const kivphysloc::Platform kWUTA = {
    "libpl0808.so",
    "WUTAPL_INTF",
    3,
    {4, 5, 11, 0},
    3, 48, 45, 61, 53,
    0, 3,
    false,
    {98, 179, 108, 206, 207, 176, 190, 229, 241, 510, 527, 283, 306, 321, 354, 363, 377, 434, 471,
     484, 0},
};

}  // namespace

// Both statics are constant-initialised, so getInstance works even when called from another file's
// static initialiser.
std::mutex kivWUTAPhysLocInterface::interfaceLock;
kivWUTAPhysLocInterface* kivWUTAPhysLocInterface::objInstance = nullptr;

// The lock covers the test as well as the creation, so two first callers cannot each build an
// object. The pointer is not atomic and must be read under this lock.
kivWUTAPhysLocInterface* kivWUTAPhysLocInterface::getInstance() {
  std::lock_guard<std::mutex> guard(interfaceLock);
  if (objInstance == nullptr) objInstance = new kivWUTAPhysLocInterface();
  return objInstance;
}

// Returns the same singleton as a base pointer, so callers need not know the derived class.
kivPhysLocInterface* __kivWUTAPhysLocInterface__getInstance() {
  return kivWUTAPhysLocInterface::getInstance();
}

bool kivWUTAPhysLocInterface::Initialize() { return Ops::initialize(*this, kWUTA); }
void kivWUTAPhysLocInterface::UnInitialize() { Ops::uninitialize(*this); }
std::string kivWUTAPhysLocInterface::getPhysLocLibraryName() { return kWUTA.libraryName; }

std::string kivWUTAPhysLocInterface::physlocEncode(std::string pciAddress,
                                                 std::vector<std::string> parts,
                                                 physloc_type_t kind, physloc_rtn_t* status,
                                                 std::string slot) {
  return Ops::encode(kWUTA, pciAddress, parts, kind, status, slot);
}

std::string kivWUTAPhysLocInterface::getPCIeSlotForIOSlot(std::string pciAddress) {
  return Ops::slotForIOSlot(kWUTA, pciAddress);
}
int kivWUTAPhysLocInterface::checkIfPCICardIsOnBoard(std::string pciAddress) {
  return Ops::onBoard(*this, pciAddress);
}
int kivWUTAPhysLocInterface::checkPCIDevicesLocatedInSameChassis(std::string pciAddress1,
                                                               std::string pciAddress2) {
  return Ops::sameChassis(kWUTA, pciAddress1, pciAddress2);
}

std::string kivWUTAPhysLocInterface::getPhysLocForIOSlot(std::string pciAddress) {
  return Ops::ioSlot(*this, kWUTA, pciAddress);
}
std::string kivWUTAPhysLocInterface::getPhysLocForNetworkAdapter(std::string pciAddress) {
  return Ops::networkAdapter(*this, kWUTA, pciAddress);
}
std::string kivWUTAPhysLocInterface::getPhysLocForChassisDriveSlot(std::string pciAddress, int bay) {
  return Ops::driveSlot(*this, kWUTA, pciAddress, bay);
}
std::string kivWUTAPhysLocInterface::getPhysLocForExternalDrive(std::string pciAddress) {
  return Ops::externalDrive(*this, kWUTA, pciAddress);
}
std::string kivWUTAPhysLocInterface::getPhysLocForChassisStorageBackplane(std::string pciAddress,
                                                                        int box) {
  return Ops::backplane(*this, kWUTA, pciAddress, box);
}
