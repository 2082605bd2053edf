// The storage library stand-in on its own, loaded by its path: command replies from the fixture,
// injected failures, and the event thread that delivers injected events to the registered
// callbacks (no lock held across a callback, none after unregistration returns).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kivStoreLibLayout.h"
#include "kivTestDaemon.h"
#include "kivTestStoreLib.h"
#include "kivTestSupport.h"

namespace {

// Each command goes through the one entry point that is looked up once for the suite, and its
// status is compared with what a small text fixture calls for. The tests steer the library from
// outside the process interface as well, by rewriting the fixture and by injecting event lines
// into the test's scratch directory. Events come back on a library thread through callback(),
// which records them in gReceived, and the test thread reads that record under its lock. A test
// must call init() before other commands and register before it injects an event that it expects
// to receive.
KIV_SL_PROCESS_LIB_COMMAND gEntry = nullptr;

// Zeroing the block first means that a field this helper does not set reaches the library as 0.
// The initLib flag is raised for the init command alone, and the library's status is returned
// unchanged.
uint32_t send(uint8_t type, uint8_t cmd, uint32_t ctrlId, void* data, uint32_t size) {
  _SL_LIB_CMD_PARAM_T c;
  std::memset(&c, 0, sizeof c);
  c.cmdType = type;
  c.cmd = cmd;
  c.ctrlId = ctrlId;
  c.initLib = type == kivsl::kTypeLibrary && cmd == kivsl::kCmdInitLib ? 1 : 0;
  c.dataSize = size;
  c.pData = data;
  return gEntry(&c);
}

// What the callbacks saw.
struct Received {
  // Guards all the fields below, which the event thread writes while a test reads or changes them.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<_SL_EVENT_DETAIL_T> events;
  std::vector<std::thread::id> threads;
  std::vector<uint32_t> nestedStatus;  // status of a library command sent from inside the callback
  // Whoever clears this must also notify changed, or a callback that is already waiting stays
  // asleep.
  bool block = false;                  // callbacks wait until this is cleared
  bool inCallback = false;
  uint32_t unregisterFromCallback = 0;  // unique id the callback unregisters, 0 for none
  // 0xFFFFFFFF means that no unregistration made from inside a callback has returned yet.
  uint32_t unregisterStatus = 0xFFFFFFFF;
};
Received gReceived;

uint32_t unregister(uint32_t uniqueId) {
  _SL_LIB_CMD_PARAM_T c;
  std::memset(&c, 0, sizeof c);
  c.cmdType = kivsl::kTypeLibrary;
  c.cmd = kivsl::kCmdUnregisterAen;
  c.cmdParam.uniqueId = uniqueId;
  return gEntry(&c);
}

// Runs on the library's event thread. The nested command is sent before gReceived.lock is taken,
// so it depends on the library alone: if the library held a lock that the command needs, the
// callback would hang here and no event would be recorded.
uint32_t callback(_SL_EVENT_DETAIL_T* event) {
  KIV_SL_CTRL_LIST list;
  uint32_t nested = send(kivsl::kTypeLibrary, kivsl::kCmdGetCtrlList, 0, &list, sizeof list);
  std::unique_lock<std::mutex> lock(gReceived.lock);
  gReceived.events.push_back(*event);
  gReceived.threads.push_back(std::this_thread::get_id());
  gReceived.nestedStatus.push_back(nested);
  gReceived.inCallback = true;
  gReceived.changed.notify_all();
  // Waiting releases the lock, so a test can still count events and clear block while the callback
  // is held here.
  gReceived.changed.wait(lock, [] { return !gReceived.block; });
  gReceived.inCallback = false;
  if (gReceived.unregisterFromCallback != 0) {
    uint32_t id = gReceived.unregisterFromCallback;
    // Cleared before the call, so a further event would not unregister the same id a second time.
    gReceived.unregisterFromCallback = 0;
    // The lock is dropped for the library call, so the test thread that polls unregisterStatus is
    // not held up by it.
    lock.unlock();
    uint32_t status = unregister(id);
    lock.lock();
    gReceived.unregisterStatus = status;
  }
  return 0;
}

// Takes the lock itself, and std::mutex is not recursive, so it must not be called by a thread
// that already holds gReceived.lock.
size_t receivedCount() {
  std::lock_guard<std::mutex> lock(gReceived.lock);
  return gReceived.events.size();
}

// Controller 0 starts at sequence number 100, so its first injected event is expected as 101.
// Controller 5 states no number, and its first event is expected as 1. All three drives belong to
// controller 0.
const char* kFixture =
    "controller id=0 serial=SK0 newest-seq=100\n"
    "controller id=5 serial=SK5\n"
    "drive ctrl=0 id=8 slot=3 serial=D8\n"
    "drive ctrl=0 id=9 slot=4 serial=D9\n"
    "drive ctrl=0 id=10 slot=5 serial=D10\n";

class StoreLibStandIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The handle stays open for the rest of the run, which keeps gEntry valid and lets the last
    // test find the same loaded library again.
    void* handle = dlopen(kivtest::libPath("storelib/libstorelib.so").c_str(), RTLD_NOW);
    ASSERT_NE(handle, nullptr) << dlerror();
    gEntry = reinterpret_cast<KIV_SL_PROCESS_LIB_COMMAND>(dlsym(handle, kivsl::kEntryPointName));
    ASSERT_NE(gEntry, nullptr);
  }
  void SetUp() override {
    kivtest::writeStorelibFixture(root_.dir(), kFixture);
    {
      // gReceived outlives each test, so what the last one left must go. unregisterStatus is not
      // reset here; the test that reads it sets it itself.
      std::lock_guard<std::mutex> lock(gReceived.lock);
      gReceived.events.clear();
      gReceived.threads.clear();
      gReceived.nestedStatus.clear();
      gReceived.block = false;
      gReceived.unregisterFromCallback = 0;
    }
  }
  // GoogleTest runs this after a failed assertion too, so a registration does not reach into the
  // next test.
  void TearDown() override {
    // The exit command ends every registration and the initialisation.
    send(kivsl::kTypeLibrary, kivsl::kCmdExitLib, 0, nullptr, 0);
  }
  // A failed ASSERT in here returns from this helper only; the test body goes on.
  void init() {
    KIV_SL_CTRL_LIST list;
    ASSERT_EQ(send(kivsl::kTypeLibrary, kivsl::kCmdInitLib, 0, &list, sizeof list), 0u);
  }
  // Registers the callback for the given controllers; the unique id, 0 on failure.
  uint32_t registerFor(const std::vector<uint32_t>& controllers, uint32_t* status = nullptr) {
    _SL_REG_AEN_INPUT_T input;
    std::memset(&input, 0, sizeof input);
    input.count = static_cast<uint32_t>(controllers.size());
    // The list must fit the entry array of the input block; the tests pass one or two controllers.
    for (size_t i = 0; i < controllers.size(); ++i) {
      input.entry[i].ctrlId = controllers[i];
      input.entry[i].localeMask = 0xFFFF;
      // The same number goes to every controller, although the delivery test expects controller
      // 5's event with number 1 to arrive as well.
      input.entry[i].seqNum = 100;
    }
    input.callback = &callback;
    _SL_REG_AEN_OUTPUT_T output;
    std::memset(&output, 0, sizeof output);
    _SL_LIB_CMD_PARAM_T c;
    std::memset(&c, 0, sizeof c);
    c.cmdType = kivsl::kTypeLibrary;
    c.cmd = kivsl::kCmdRegisterAen;
    c.cmdParam.pointer = &input;
    c.dataSize = sizeof output;
    c.pData = &output;
    uint32_t result = gEntry(&c);
    if (status != nullptr) *status = result;
    return result == 0 ? output.uniqueId : 0;
  }
  void inject(const std::string& line) { kivtest::injectStorelibEvent(root_.dir(), line); }
  std::vector<std::string> calls(const std::string& prefix) {
    return kivtest::storelibCalls(root_.dir(), prefix);
  }
  // Succeeds at n events or more, so a test that wants an exact number must check the size
  // afterwards.
  bool waitForEvents(size_t n) {
    return kivtest::waitFor([&] { return receivedCount() >= n; }, 5000, 5);
  }

  // GoogleTest builds a new fixture object for each test, so fixture text, injected events and
  // recorded calls start afresh.
  kivtest::ScratchRoot root_;
};

}  // namespace

TEST_F(StoreLibStandIn, AnswersCommandsFromTheFixture) {
  KIV_SL_CTRL_LIST list;
  // Sent before init() on purpose: the command has to be refused until the library is initialised.
  EXPECT_EQ(send(kivsl::kTypeLibrary, kivsl::kCmdGetCtrlList, 0, &list, sizeof list),
            kivsl::kStatusInitNotDone);
  init();
  // Filled with a non-zero pattern so that the zeros expected below, such as ctrlId[2] after two
  // controllers, must have been written by the library.
  std::memset(&list, 0xEE, sizeof list);
  ASSERT_EQ(send(kivsl::kTypeLibrary, kivsl::kCmdGetCtrlList, 0, &list, sizeof list), 0u);
  EXPECT_EQ(list.count, 2u);
  EXPECT_EQ(list.simulation, 0u);
  EXPECT_EQ(list.ctrlId[0], 0u);
  EXPECT_EQ(list.ctrlId[1], 5u);
  EXPECT_EQ(list.ctrlId[2], 0u);

  _MR_CTRL_INFO info;
  // Three refusals: a controller the fixture does not have, a buffer of 100 bytes that is too
  // small for the reply, and a type and command pair that is not answered.
  EXPECT_EQ(send(kivsl::kTypeController, kivsl::kCmdCtrlInfo, 3, &info, sizeof info),
            kivsl::kStatusInvalidController);
  EXPECT_EQ(send(kivsl::kTypeController, kivsl::kCmdCtrlInfo, 0, &info, 100), kivsl::kStatusFailed);
  EXPECT_EQ(send(4, 4, 0, &info, sizeof info), kivsl::kStatusFailed);

  // A drive list fills only the entries the caller's buffer holds; its count is the whole number.
  struct {
    // Room for the 8-byte header and two entries of 24 bytes. Controller 0 has three drives, so a
    // third entry written anyway would land in the canary.
    uint8_t list[8 + 2 * 24];
    uint8_t canary[24];
  } small;
  std::memset(&small, 0xA5, sizeof small);
  ASSERT_EQ(send(kivsl::kTypeController, kivsl::kCmdCtrlPdList, 0, small.list, sizeof small.list), 0u);
  uint32_t count;
  std::memcpy(&count, small.list + 4, sizeof count);
  EXPECT_EQ(count, 3u);
  uint16_t second;
  // The second entry starts at byte 8 + 24 = 32 and begins with its device id, which is 9 for the
  // second drive.
  std::memcpy(&second, small.list + 8 + 24, sizeof second);
  EXPECT_EQ(second, 9u);
  for (uint8_t byte : small.canary) ASSERT_EQ(byte, 0xA5);

  // An injected failure applies to the first N matching calls.
  kivtest::writeStorelibFixture(root_.dir(), std::string(kFixture) +
                                                 "fail ctrl-info ctrl=5 status=0x8009 times=2\n");
  // The new fixture counts without another init. Of the three calls for controller 5 the first two
  // fail and the last succeeds; the call for controller 0 in between does not match and uses up
  // none of the two failures.
  EXPECT_EQ(send(kivsl::kTypeController, kivsl::kCmdCtrlInfo, 5, &info, sizeof info), 0x8009u);
  EXPECT_EQ(send(kivsl::kTypeController, kivsl::kCmdCtrlInfo, 0, &info, sizeof info), 0u);
  EXPECT_EQ(send(kivsl::kTypeController, kivsl::kCmdCtrlInfo, 5, &info, sizeof info), 0x8009u);
  EXPECT_EQ(send(kivsl::kTypeController, kivsl::kCmdCtrlInfo, 5, &info, sizeof info), 0u);
  EXPECT_EQ(calls("1.0 ctrl-info ctrl=0x00000005").size(), 3u);
  EXPECT_EQ(calls("1.0 ctrl-info ctrl=0x00000005 injected status=0x8009").size(), 2u);

  // A fixture that does not parse fails every command and says why.
  kivtest::writeStorelibFixture(root_.dir(), "controller id=0 sreial=SK0\n");
  EXPECT_EQ(send(kivsl::kTypeLibrary, kivsl::kCmdGetCtrlList, 0, &list, sizeof list),
            kivsl::kStatusFailed);
  std::vector<std::string> errors = calls("0.3 ctrl-list");
  // Earlier controller-list calls are recorded under the same prefix, so only the last line
  // belongs to the broken fixture.
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors.back().find("fixture line 1: unknown key sreial"), std::string::npos)
      << errors.back();
}

TEST_F(StoreLibStandIn, DeliversInjectedEventsOnItsOwnThread) {
  init();
  uint32_t uniqueId = registerFor({0, 5});
  ASSERT_NE(uniqueId, 0u);
  ASSERT_EQ(calls("0.1 register").size(), 1u);
  // Exactly as long as the 128 bytes compared below, so no room is left for a terminating NUL.
  std::string description(128, 'x');
  inject("ctrl=0 code=0x72 locale=0x0002 class=2 argtype=15 pd=8 slot=3 new-state=17 desc=\"" +
         description + "\"");
  inject("ctrl=5 code=0x51 locale=0x0001 class=1 argtype=8 ld=2 new-state=2 desc=\"degraded\"");
  inject("ctrl=0 code=0x5b locale=0x0002 argtype=12 pd=10 slot=5 status=3");
  inject("ctrl=0 code=0x10 locale=0x0020 class=-2 args=0102030405");
  ASSERT_TRUE(waitForEvents(4)) << receivedCount();

  std::lock_guard<std::mutex> lock(gReceived.lock);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NE(gReceived.threads[i], std::this_thread::get_id());
    EXPECT_EQ(gReceived.threads[i], gReceived.threads[0]);
    EXPECT_EQ(gReceived.nestedStatus[i], 0u);  // the callback called back into the library
  }
  const _SL_EVENT_DETAIL_T& pd = gReceived.events[0];
  EXPECT_EQ(pd.status, 0u);
  EXPECT_EQ(pd.ctrlId, 0u);
  EXPECT_EQ(pd.evtDetail.seqNum, 101u);  // the controller's newest sequence number follows
  EXPECT_EQ(pd.evtDetail.code, 0x72u);
  EXPECT_EQ(pd.evtDetail.locale, 0x0002u);
  EXPECT_EQ(pd.evtDetail.eventClass, 2);
  EXPECT_EQ(pd.evtDetail.argType, 15u);
  // The device id lies in the first two argument bytes, low byte first: 8 and 0 give 8.
  EXPECT_EQ(pd.evtDetail.args[0] | pd.evtDetail.args[1] << 8, 8);
  EXPECT_EQ(pd.evtDetail.args[3], 3u);
  EXPECT_EQ(pd.evtDetail.args[8], 17u);
  EXPECT_EQ(std::memcmp(pd.evtDetail.description, description.data(), 128), 0);  // no NUL
  const _SL_EVENT_DETAIL_T& ld = gReceived.events[1];
  EXPECT_EQ(ld.ctrlId, 5u);
  // Sequence numbers run per controller, so the event of controller 0 before it does not count
  // here.
  EXPECT_EQ(ld.evtDetail.seqNum, 1u);
  EXPECT_EQ(ld.evtDetail.args[0], 2u);
  EXPECT_EQ(ld.evtDetail.args[8], 2u);
  EXPECT_STREQ(ld.evtDetail.description, "degraded");
  const _SL_EVENT_DETAIL_T& inserted = gReceived.events[2];
  EXPECT_EQ(inserted.status, 3u);
  // With argument type 12 the drive is found at byte 8 and its slot at byte 11, not at bytes 0 and
  // 3 as with type 15 above.
  EXPECT_EQ(inserted.evtDetail.args[8], 10u);
  EXPECT_EQ(inserted.evtDetail.args[11], 5u);
  const _SL_EVENT_DETAIL_T& raw = gReceived.events[3];
  EXPECT_EQ(raw.evtDetail.eventClass, -2);
  EXPECT_EQ(raw.evtDetail.args[4], 5u);
  // Controller 0 had three of the four events, numbered 101, 102 and 103.
  EXPECT_EQ(raw.evtDetail.seqNum, 103u);

  // The event log counts the injected events.
  _MR_EVT_LOG_INFO log;
  ASSERT_EQ(send(kivsl::kTypeEventLog, kivsl::kCmdEventLogInfo, 0, &log, sizeof log), 0u);
  EXPECT_EQ(log.newestSeqNum, 103u);
}

TEST_F(StoreLibStandIn, EventsBeforeRegistrationAndBadLinesAreNotDelivered) {
  init();
  inject("ctrl=0 code=1");
  uint32_t status = 0;
  // One unknown controller refuses the whole registration, even though controller 0 in the same
  // list exists.
  EXPECT_EQ(registerFor({0, 3}, &status), 0u);
  EXPECT_EQ(status, kivsl::kStatusInvalidController);
  uint32_t uniqueId = registerFor({0});
  ASSERT_NE(uniqueId, 0u);
  inject("ctrl=0 code=2 argtype=77 pd=1");
  inject("ctrl=5 code=3");
  inject("ctrl=0 code=4");
  ASSERT_TRUE(waitForEvents(1));
  ASSERT_TRUE(kivtest::waitFor([&] { return !calls("event-dropped").empty(); }, 5000, 5));
  // waitForEvents(1) is content with the first event; the pause gives a wrongly delivered one time
  // to arrive before the exact count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard<std::mutex> lock(gReceived.lock);
  ASSERT_EQ(gReceived.events.size(), 1u);
  EXPECT_EQ(gReceived.events[0].evtDetail.code, 4u);
  std::vector<std::string> errors = calls("event-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("argtype 77 carries no drive"), std::string::npos) << errors[0];
}

TEST_F(StoreLibStandIn, UnregistrationWaitsForARunningCallbackAndEndsDelivery) {
  init();
  uint32_t uniqueId = registerFor({0});
  ASSERT_NE(uniqueId, 0u);
  {
    std::lock_guard<std::mutex> lock(gReceived.lock);
    // Set before the event is injected, so the callback is sure to stop and wait.
    gReceived.block = true;
  }
  inject("ctrl=0 code=1");
  {
    std::unique_lock<std::mutex> lock(gReceived.lock);
    ASSERT_TRUE(gReceived.changed.wait_for(lock, std::chrono::seconds(5),
                                           [] { return gReceived.inCallback; }));
  }
  std::atomic<bool> returned{false};
  std::atomic<uint32_t> status{0xFFFF};
  // Needs a thread of its own because the call is expected to block until this test lets the
  // callback go.
  std::thread unregistering([&] {
    status = unregister(uniqueId);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // A non-fatal check, since leaving the test here would destroy a thread not yet joined, which
  // ends the process.
  EXPECT_FALSE(returned.load());  // the callback is still running
  {
    std::lock_guard<std::mutex> lock(gReceived.lock);
    gReceived.block = false;
  }
  gReceived.changed.notify_all();
  unregistering.join();
  EXPECT_EQ(status.load(), 0u);
  // Once unregistration has returned, no event is delivered.
  inject("ctrl=0 code=2");
  inject("ctrl=0 code=3");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(receivedCount(), 1u);
  EXPECT_EQ(unregister(uniqueId), kivsl::kStatusFailed);  // no such registration any more

  // A later registration gets the events written after it.
  uint32_t again = registerFor({0});
  ASSERT_NE(again, 0u);
  EXPECT_NE(again, uniqueId);
  inject("ctrl=0 code=9");
  // The record still holds the first event, so the new one is the second. Finding code 9 there
  // shows that codes 2 and 3 were not delivered late.
  ASSERT_TRUE(waitForEvents(2));
  std::lock_guard<std::mutex> lock(gReceived.lock);
  EXPECT_EQ(gReceived.events[1].evtDetail.code, 9u);
}

// Unregistration normally waits for a running callback. Called from that callback it must not, or
// it would wait for itself and the status would never be stored.
TEST_F(StoreLibStandIn, CallbackMayUnregisterItself) {
  init();
  uint32_t uniqueId = registerFor({0});
  ASSERT_NE(uniqueId, 0u);
  {
    std::lock_guard<std::mutex> lock(gReceived.lock);
    gReceived.unregisterFromCallback = uniqueId;
    gReceived.unregisterStatus = 0xFFFFFFFF;
  }
  inject("ctrl=0 code=1");
  ASSERT_TRUE(kivtest::waitFor(
      [] {
        std::lock_guard<std::mutex> lock(gReceived.lock);
        return gReceived.unregisterStatus != 0xFFFFFFFF;
      },
      5000, 5));
  {
    std::lock_guard<std::mutex> lock(gReceived.lock);
    EXPECT_EQ(gReceived.unregisterStatus, 0u);
  }
  inject("ctrl=0 code=2");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(receivedCount(), 1u);
}

TEST_F(StoreLibStandIn, ServesSeveralThreadsAtOnce) {
  init();
  uint32_t uniqueId = registerFor({0});
  ASSERT_NE(uniqueId, 0u);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        // Spreads the threads over devices 8 to 10: thread 1 in round 1 asks for 8 + 2 % 3 = 10,
        // thread 2 in the same round for 8.
        uint16_t device = static_cast<uint16_t>(8 + (t + i) % 3);
        _SL_LIB_CMD_PARAM_T c;
        std::memset(&c, 0, sizeof c);
        _MR_PD_INFO info;
        c.cmdType = kivsl::kTypeDrive;
        c.pdDeviceId = device;
        c.dataSize = sizeof info;
        c.pData = &info;
        // Three characters are enough for the longest serial, D10. A reply meant for another
        // thread would carry a different number and be counted as wrong.
        if (gEntry(&c) != 0 || std::string(info.serialNumber, 3).find("D" + std::to_string(device)) != 0)
          ++wrong;
      }
    });
  }
  for (int i = 0; i < 20; ++i) inject("ctrl=0 code=" + std::to_string(i));
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(waitForEvents(20));
  EXPECT_EQ(unregister(uniqueId), 0u);
}

// For the event benchmark: with record-calls=events only the event lines are written, each with the
// time the callback took and the part of it spent inside the library on the callback's thread,
// which the per-thread counter gives; the calling thread's count is its own.
TEST_F(StoreLibStandIn, RecordsEventLinesWithTheCallbacksLibraryTime) {
  kivtest::writeStorelibFixture(root_.dir(), std::string("library record-calls=events\n") + kFixture);
  using Counter = uint64_t (*)();
  // RTLD_NOLOAD only finds a library that is already loaded, so the counters belong to the
  // instance behind gEntry. The dlclose below gives back just this reference, and the pointers
  // stay valid.
  void* handle = dlopen(kivtest::libPath("storelib/libstorelib.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  auto threadBusy = reinterpret_cast<Counter>(dlsym(handle, "kivsim_storelib_thread_busy_ns"));
  auto allBusy = reinterpret_cast<Counter>(dlsym(handle, "kivsim_storelib_busy_ns"));
  dlclose(handle);
  ASSERT_NE(threadBusy, nullptr);
  ASSERT_NE(allBusy, nullptr);

  const uint64_t mineBefore = threadBusy();
  init();
  ASSERT_NE(registerFor({0}), 0u);
  EXPECT_GT(threadBusy(), mineBefore);
  // From here to the comparison below this thread must send no command, or its own count would
  // move.
  const uint64_t mine = threadBusy();
  const uint64_t all = allBusy();
  inject("ctrl=0 code=0x10 locale=0x0020 class=0 desc=\"x\"");
  ASSERT_TRUE(waitForEvents(1));
  // The event is recorded while the callback still runs, but its line carries the end time, so the
  // line needs a wait of its own.
  ASSERT_TRUE(kivtest::waitFor([&] { return !calls("event seq=").empty(); }, 5000));
  EXPECT_EQ(threadBusy(), mine);  // the callback's command counted on the library's thread
  EXPECT_GT(allBusy(), all);

  EXPECT_TRUE(calls("0.0 init").empty());
  EXPECT_TRUE(calls("0.1 register").empty());
  const std::vector<std::string> events = calls("event seq=");
  ASSERT_EQ(events.size(), 1u);
  auto number = [&](const std::string& key) {
    // The leading space keeps a key from matching the tail of a longer one. The number starts
    // after the space, the key and the equals sign: for "called" that is at + 8. A missing key
    // gives -1.
    const size_t at = events[0].find(" " + key + "=");
    return at == std::string::npos ? -1LL : std::atoll(events[0].c_str() + at + key.size() + 2);
  };
  EXPECT_GT(number("library"), 0);  // the callback's nested controller-list command
  EXPECT_GE(number("thread-busy"), 0);
  EXPECT_GE(number("ended") - number("called"), number("library")) << events[0];
}
