// Registers one factory and one controller class from static initialisers when loaded, and reports
// what it registered and which registry it saw.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "kivStorageController.h"
#include "kivStorageControllerFactory.h"

namespace {

class PluginFactory final : public IkivStorageControllerFactory {
 public:
  int discoverControllers(std::vector<IkivStorageController*>& out) override {
    out.clear();
    return 0;
  }
  void getControllers(uint8_t, std::vector<IkivStorageController*>& out) override { out.clear(); }
  void shutdownFactory() override {}
  void poll() override {}
  void deleteControllers(uint8_t) override {}
  std::vector<std::tuple<uint32_t, uint32_t>>& getSupportedControllerModels() override {
    return models_;
  }

 private:
  // A model no other part of the tests lists.
  std::vector<std::tuple<uint32_t, uint32_t>> models_{std::make_tuple(0xBEEF1234u, 0u)};
};

PluginFactory gFactory;

bool claimNothing(unsigned int, unsigned int, std::string&, bool, kivStorageController** out) {
  *out = nullptr;
  return false;
}
void refreshNothing() {}

kivRegistryManager<IkivStorageControllerFactory*> gFactoryRegistration(&gFactory);
kivRegistryManager<_KIV_STORAGE_CONTROLLER_CLASS_METADATA> gClassRegistration(
    _KIV_STORAGE_CONTROLLER_CLASS_METADATA{"kivStorePluginController", claimNothing, refreshNothing});

}  // namespace

extern "C" {
void* kivStorePluginFactory() { return static_cast<IkivStorageControllerFactory*>(&gFactory); }
void* kivStorePluginFactoryRegistry() {
  return &kivRegistryManager<IkivStorageControllerFactory*>::_registryList();
}
void* kivStorePluginClassRegistry() {
  return &kivRegistryManager<_KIV_STORAGE_CONTROLLER_CLASS_METADATA>::_registryList();
}
}
