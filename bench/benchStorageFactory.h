#pragma once
// An in-memory storage controller factory for benchmarks that register one in the real registry:
// it hands out the controllers its subclass made, one reference each, and does nothing else.
#include <cstdint>
#include <tuple>
#include <vector>

#include "kivStorageControllerFactory.h"

namespace kivbench {

class StorageFactory : public IkivStorageControllerFactory {
 public:
  int discoverControllers(std::vector<IkivStorageController*>& out) override {
    getControllers(0xFF, out);
    return 0;
  }
  void getControllers(uint8_t, std::vector<IkivStorageController*>& out) override {
    for (IkivStorageController* c : controllers_) {
      kivControllerAddReference(c);
      out.push_back(c);
    }
  }
  void shutdownFactory() override {}
  void poll() override {}
  void deleteControllers(uint8_t) override {}
  std::vector<std::tuple<uint32_t, uint32_t>>& getSupportedControllerModels() override {
    return models_;
  }

 protected:
  ~StorageFactory() = default;

  std::vector<IkivStorageController*> controllers_;

 private:
  std::vector<std::tuple<uint32_t, uint32_t>> models_;
};

}  // namespace kivbench
