/*
 * Ties a scratch root to GoogleTest's global set-up and tear-down. SetUp writes the configuration
 * first, because the logger step depends on it, and runs the caller's own step last.
 */
#include "kivTestEnvironment.h"

#include <gtest/gtest.h>

#include <utility>

#include "Logger.h"
#include "kivZvkSim.h"

namespace kivtest {
namespace {

class RootEnvironment final : public ::testing::Environment {
 public:
  RootEnvironment(std::function<std::string(const ScratchRoot&)> config, EnvironmentSteps steps)
      : config_(std::move(config)), steps_(std::move(steps)) {}

  void SetUp() override {
    root = new ScratchRoot();
    root->write("/opt/orxkiv/vital/kiv.conf", config_(*root));
    if (steps_.simBin) {
      useSimBin();
      installLocalcliFixtures(*root);
    }
    if (steps_.logger) CPlusPlusLogging::Logger::loggerInit();
    if (steps_.fastIpmiSetupMs > 0) useFastIpmiTiming(steps_.fastIpmiSetupMs);
    if (steps_.setUp) steps_.setUp(*root);
  }
  void TearDown() override {
    if (steps_.tearDown) steps_.tearDown();
    delete root;
    // Callers hold a reference to this pointer, so they see null again once the root is gone.
    root = nullptr;
  }

  ScratchRoot* root = nullptr;

 private:
  std::function<std::string(const ScratchRoot&)> config_;
  EnvironmentSteps steps_;
};

}  // namespace

ScratchRoot*& addTestEnvironment(std::function<std::string(const ScratchRoot& root)> config,
                                 EnvironmentSteps steps) {
  // GoogleTest owns the environment and deletes it at the end of the program.
  auto* environment = new RootEnvironment(std::move(config), std::move(steps));
  ::testing::AddGlobalTestEnvironment(environment);
  // This is the member itself, not a copy: it is null at registration and becomes the new root
  // when SetUp runs.
  return environment->root;
}

}  // namespace kivtest
