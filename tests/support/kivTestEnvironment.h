#pragma once
// The environment most test programs share: one scratch root for the whole program with its
// configuration file, made before the first test and removed after the last, and the set-up steps
// that go with it.
//
//   kivtest::ScratchRoot*& gRoot = kivtest::addTestEnvironment(
//       [](const kivtest::ScratchRoot& root) { return "{...\"KIVLogLocation\":\"" + ... + "\"}"; },
//       kivtest::EnvironmentSteps().withLogger().withFastIpmi(5));
#include <functional>
#include <string>
#include <utility>

#include "kivTestSupport.h"

namespace kivtest {

struct EnvironmentSteps {
  // sim/bin first on PATH and the committed localcli fixtures in the root.
  bool simBin = false;
  // The logger (and with it the configuration) made on the main thread before any test runs.
  bool logger = false;
  // useFastIpmiTiming(fastIpmiSetupMs) when above 0.
  int fastIpmiSetupMs = 0;
  // Whatever else the program needs, after the steps above.
  std::function<void(ScratchRoot& root)> setUp;
  // Run before the root is removed.
  std::function<void()> tearDown;

  EnvironmentSteps& withSimBin() {
    simBin = true;
    return *this;
  }
  EnvironmentSteps& withLogger() {
    logger = true;
    return *this;
  }
  EnvironmentSteps& withFastIpmi(int deviceSetupMs) {
    fastIpmiSetupMs = deviceSetupMs;
    return *this;
  }
  EnvironmentSteps& withSetUp(std::function<void(ScratchRoot& root)> step) {
    setUp = std::move(step);
    return *this;
  }
  EnvironmentSteps& withTearDown(std::function<void()> step) {
    tearDown = std::move(step);
    return *this;
  }
};

// Registers the environment with GoogleTest (call it from a static initialiser). The result is the
// root while the environment is up, null otherwise. config returns the text of
// /opt/orxkiv/vital/kiv.conf for the new root.
ScratchRoot*& addTestEnvironment(std::function<std::string(const ScratchRoot& root)> config,
                                 EnvironmentSteps steps = {});

}  // namespace kivtest
