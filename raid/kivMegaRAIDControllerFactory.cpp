// The MegaRAID controller factory and its registration as the product's storage controller factory.
#include "kivMegaRAIDControllerFactory.h"

#include <new>
#include <string>

#include "Logger.h"
#include "SASResourceManager.h"
#include "kivLogFormat.h"
#include "kivMegaRAIDController.h"
#include "kivStoreLibInterface.h"
#include "kivStorageModels.h"

namespace {

constexpr const char* TAG = "LSI_FACTORY";

void debugLine(int line, const char* text) {
  CPlusPlusLogging::Logger* logger = CPlusPlusLogging::Logger::getInstance();
  if (logger->getDebugLoglevel() == 1) logger->debug(text, TAG, line);
}

}  // namespace

bool kivMegaRAIDControllerFactory::isLSILibLoaded = false;

kivMegaRAIDControllerFactory* kivMegaRAIDControllerFactory::getInstance() {
  static kivMegaRAIDControllerFactory instance;
  return &instance;
}

// Registered while libkiv is loaded: the storage manager finds it through the registry alone.
static kivRegistryManager<IkivStorageControllerFactory*> gMegaRAIDFactoryRegistration(
    kivMegaRAIDControllerFactory::getInstance());

void kivMegaRAIDControllerFactory::poll() {}

void kivMegaRAIDControllerFactory::shutdownFactory() {
  // The registration goes while every controller is still listed: a callback running now, or one
  // the library delivers until the withdrawal returns, finds its controller and delivers its event.
  // Emptying the list first would leave those events acknowledged to the library and dropped.
  kivMegaRAIDController::withdrawEventRegistration();
  kivStorageControllerFactory::shutdownFactory();
}

std::vector<std::tuple<uint32_t, uint32_t>>&
kivMegaRAIDControllerFactory::getSupportedControllerModels() {
  static std::vector<std::tuple<uint32_t, uint32_t>> models = {
      std::make_tuple(0x005D1000u, 0x93631000u), std::make_tuple(0x005D1000u, 0u)};
  return models;
}

void kivMegaRAIDControllerFactory::getControllers(std::vector<IkivStorageController*>& out) {
  out.clear();
  kivStorageControllerFactory::getControllers(KIV_STORAGE_FAMILY_MEGARAID, out);
}

void kivMegaRAIDControllerFactory::resetControllerDetection() {
  std::lock_guard<std::recursive_mutex> lock(_controllerLock);
  for (IkivStorageController* controller : _controllerList)
    static_cast<kivMegaRAIDController*>(controller)->setDeviceDetected(false);
}

void kivMegaRAIDControllerFactory::createController(uint32_t controllerId,
                                                    const std::string& serialNumber) {
  auto* controller = new (std::nothrow) kivMegaRAIDController();
  if (controller == nullptr) {
    KIV_LOG_ERROR(TAG, "Out of memory!");
    return;
  }
  controller->setControllerId(controllerId);
  controller->setDeviceName(serialNumber);
  controller->setDeviceDetected(true);
  _controllerList.push_back(controller);  // the list holds the creation reference
}

int kivMegaRAIDControllerFactory::discoverControllers(std::vector<IkivStorageController*>& out) {
  debugLine(__LINE__, "kivMegaRAIDControllerFactory::discoverControllers");
  // Every entry of _controllerList is a kivMegaRAIDController: only createController adds one.
  std::vector<kivMegaRAIDController*> removed;
  bool populationChanged = false;
  {
    std::lock_guard<std::recursive_mutex> lock(_controllerLock);
    resetControllerDetection();
    debugLine(__LINE__, "Discovering LSI MR controllers instances list");

    kivStoreLibInterface* library = kivStoreLibInterface::getInstance();
    if (!isLSILibLoaded) {
      if (library->kivStoreInit() == 0) {
        debugLine(__LINE__, "Issue occurred in discovering LSI MR inventory.");
        return -1;
      }
      library->cacheBuild("All");
      isLSILibLoaded = true;
    } else {
      // Each controller's inventory discovery rebuilds the cache, but only after this pass: without
      // a rebuild here the pass would match the library as it was one build ago, and a controller
      // that has gone would be reported for one more build with the blank record of a controller
      // the cache does not hold.
      library->cacheBuild("CTRL_EVENT");
    }

    const std::vector<CTRL_INFO> records = library->getControllerCollection();
    const bool debug = kivlog::enabled(kivlog::Level::Debug);
    if (_controllerList.empty()) {
      debugLine(__LINE__, "First inventory build");
      for (const CTRL_INFO& record : records) {
        if (debug)
          KIV_LOG_DEBUG(TAG, "discoverControllers ID = %d SN = %s",
                        static_cast<int>(record.controllerId), record.serialNumber.c_str());
        createController(record.controllerId, record.serialNumber);
        populationChanged = true;
      }
    } else {
      for (const CTRL_INFO& record : records) {
        if (debug)
          KIV_LOG_DEBUG(TAG, "discoverControllers ID = %d SN = %s",
                        static_cast<int>(record.controllerId), record.serialNumber.c_str());
        kivMegaRAIDController* known = nullptr;
        for (IkivStorageController* entry : _controllerList) {
          auto* controller = static_cast<kivMegaRAIDController*>(entry);
          if (controller->getDeviceName() == record.serialNumber) {
            known = controller;
            break;
          }
        }
        if (known != nullptr) {
          known->setDeviceDetected(true);
          debugLine(__LINE__, "Controller instance exists in inventory.");
        } else {
          createController(record.controllerId, record.serialNumber);
          populationChanged = true;
        }
      }
    }

    // Controllers no longer reported leave the list now; their removal is processed below, once
    // the lock is released, because it may withdraw the event registration, which waits for event
    // callbacks that may be waiting for this lock.
    for (size_t i = 0; i < _controllerList.size();) {
      auto* controller = static_cast<kivMegaRAIDController*>(_controllerList[i]);
      if (controller->getDeviceDetected()) {
        ++i;
        continue;
      }
      removed.push_back(controller);  // keeps the list's reference until the removal drops it
      _controllerList.erase(_controllerList.begin() + static_cast<std::ptrdiff_t>(i));
      populationChanged = true;
    }
    if (debug) KIV_LOG_DEBUG(TAG, "size of _controllerList is %zu", _controllerList.size());

    out = _controllerList;
    for (IkivStorageController* controller : out) kivControllerAddReference(controller);
  }

  for (kivMegaRAIDController* controller : removed) {
    kivControllerAddReference(controller);
    controller->processDeviceRemoval();  // drops the list's reference
    kivControllerRelease(controller);    // the last one deletes the controller
  }
  // A controller that came or went changes the document even when no drive of it is reported
  // (a removed controller's drives are not): have it pushed after this build. The event
  // registration names the controllers listed when it was made: it is made again.
  if (populationChanged) {
    kivMegaRAIDController::markControllersChanged();
    SASResourceManager::sendInventorytToZVKOnCacheBuild();
  }
  return 0;
}
