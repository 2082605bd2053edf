/*
 * Answers physical-location questions about PCI devices by passing each call on to the shared Ops
 * template, mostly with the constant table kJQ, which supplies this platform's library name and
 * numbers. One object, made on first use under interfaceLock, serves all callers of getInstance.
 * Initialize and UnInitialize hand that object to Ops, which as a friend can reach its two private
 * function pointers.
 */
#include "kivJQPhysLocInterface.h"

namespace {

using Ops = kivphysloc::LibraryOps<kivJQPhysLocInterface>;

// The values are matched to the fields of kivphysloc::Platform by position, so swapping two of the
// same type still compiles but changes their meaning.
const kivphysloc::Platform kJQ = {
    "libpl0909.so",
    "JQPL_INTF",
    4,
    {4, 5, 8, 11},
    3, 59, 56, 69, 64,
    1, 10,
    true,
    {98, 179, 108, 208, 209, 178, 192, 231, 243, 486, 503, 285, 308, 321, 354, 363, 377, 403, 441,
     454, 462},
};

}  // namespace

std::mutex kivJQPhysLocInterface::interfaceLock;
kivJQPhysLocInterface* kivJQPhysLocInterface::objInstance = nullptr;

// The lock covers both the test and the creation, so two threads making the first call get the
// same object. Callers must not delete it, since objInstance would go on pointing to it.
kivJQPhysLocInterface* kivJQPhysLocInterface::getInstance() {
  std::lock_guard<std::mutex> guard(interfaceLock);
  if (objInstance == nullptr) objInstance = new kivJQPhysLocInterface();
  return objInstance;
}

kivPhysLocInterface* __kivJQPhysLocInterface__getInstance() {
  return kivJQPhysLocInterface::getInstance();
}

bool kivJQPhysLocInterface::Initialize() { return Ops::initialize(*this, kJQ); }
void kivJQPhysLocInterface::UnInitialize() { Ops::uninitialize(*this); }
// Reads only the constant table, so the name is available before Initialize has run.
std::string kivJQPhysLocInterface::getPhysLocLibraryName() { return kJQ.libraryName; }

std::string kivJQPhysLocInterface::physlocEncode(std::string pciAddress,
                                                 std::vector<std::string> parts,
                                                 physloc_type_t kind, physloc_rtn_t* status,
                                                 std::string slot) {
  return Ops::encode(kJQ, pciAddress, parts, kind, status, slot);
}

std::string kivJQPhysLocInterface::getPCIeSlotForIOSlot(std::string pciAddress) {
  return Ops::slotForIOSlot(kJQ, pciAddress);
}
int kivJQPhysLocInterface::checkIfPCICardIsOnBoard(std::string pciAddress) {
  return Ops::onBoard(*this, pciAddress);
}
int kivJQPhysLocInterface::checkPCIDevicesLocatedInSameChassis(std::string pciAddress1,
                                                               std::string pciAddress2) {
  return Ops::sameChassis(kJQ, pciAddress1, pciAddress2);
}

std::string kivJQPhysLocInterface::getPhysLocForIOSlot(std::string pciAddress) {
  return Ops::ioSlot(*this, kJQ, pciAddress);
}
std::string kivJQPhysLocInterface::getPhysLocForNetworkAdapter(std::string pciAddress) {
  return Ops::networkAdapter(*this, kJQ, pciAddress);
}
std::string kivJQPhysLocInterface::getPhysLocForChassisDriveSlot(std::string pciAddress, int bay) {
  return Ops::driveSlot(*this, kJQ, pciAddress, bay);
}
std::string kivJQPhysLocInterface::getPhysLocForExternalDrive(std::string pciAddress) {
  return Ops::externalDrive(*this, kJQ, pciAddress);
}
std::string kivJQPhysLocInterface::getPhysLocForChassisStorageBackplane(std::string pciAddress,
                                                                        int box) {
  return Ops::backplane(*this, kJQ, pciAddress, box);
}
