// Loaded into the real daemon with LD_PRELOAD by the storage end-to-end test: registers the fixture
// storage factory (tests/support/kivTestStorage.h) in libkiv's factory registry while the program
// is being loaded, as a back-end's unit does. A test double, never installed.
#include "kivTestStorage.h"

namespace {
[[maybe_unused]] const bool registered = (kivtest::registerFixtureStorageFactory(), true);
}  // namespace
