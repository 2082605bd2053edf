// The service thread of core/: start and join, a stop that ends a wait at once (also one made
// before the wait), wakes and deadlines told apart, and the catch at the thread's top.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include "kivServiceThread.h"
#include "kivServiceTiming.h"
#include "kivTestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using Wake = kivServiceThread::Wake;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One wait of `seconds` on the service, on a thread of its own; returns once that thread holds the
// mutex, which it gives up only inside the wait, so whatever takes the mutex next finds it waiting.
std::future<Wake> waitOnce(kivServiceThread& service, int64_t seconds,
                           timespec* deadline = nullptr) {
  std::promise<void> holding;
  std::future<void> held = holding.get_future();
  std::future<Wake> wait = std::async(std::launch::async, [&service, seconds, deadline, &holding] {
    kivServiceThread::Guard guard(service);
    holding.set_value();
    return service.waitFor(seconds, deadline);
  });
  held.wait();
  return wait;
}

TEST(ServiceThread, RunsItsBodyOnceAndIsJoinedByItsOwner) {
  kivServiceThread service("TEST", "Test thread");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  int runs = 0;
  EXPECT_FALSE(service.join()) << "nothing started yet";
  ASSERT_EQ(0, service.start([&] {
    ++runs;
    released.wait();
  }));
  EXPECT_TRUE(service.started());
  EXPECT_EQ(EBUSY, service.start([] {})) << "a second thread while the first runs";
  release.set_value();
  EXPECT_TRUE(service.join());
  EXPECT_FALSE(service.started());
  EXPECT_EQ(1, runs);
}

TEST(ServiceThread, AThreadThatCannotBeCreatedIsNotStarted) {
  kivServiceThread service("TEST", "Test thread");
  bool ran = false;
  EXPECT_EQ(EAGAIN, service.start([&] { ran = true; },
                                  [](pthread_t*, void* (*)(void*), void*) { return EAGAIN; }));
  EXPECT_FALSE(service.started());
  EXPECT_FALSE(service.join());
  EXPECT_FALSE(ran);
}

TEST(ServiceThread, AStopEndsAWaitAtOnce) {
  kivServiceThread service("TEST", "Test thread");
  std::future<Wake> wait = waitOnce(service, 60);
  const auto start = Clock::now();
  service.requestStop();
  ASSERT_EQ(std::future_status::ready, wait.wait_for(std::chrono::seconds(5)));
  EXPECT_EQ(Wake::Stop, wait.get());
  EXPECT_LT(secondsSince(start), 1.0);
  EXPECT_TRUE(service.stopRequested());
}

TEST(ServiceThread, AStopMadeBeforeTheWaitIsNotMissed) {
  kivServiceThread service("TEST", "Test thread");
  service.requestStop();
  const auto start = Clock::now();
  {
    kivServiceThread::Guard held(service);
    EXPECT_EQ(Wake::Stop, service.waitFor(60));
  }
  EXPECT_LT(secondsSince(start), 1.0);
  // Cleared, the next wait waits again.
  service.clearStop();
  kivServiceThread::Guard held(service);
  EXPECT_EQ(Wake::Deadline, service.waitFor(0));
}

TEST(ServiceThread, AWakeIsToldFromADeadline) {
  kivServiceThread service("TEST", "Test thread");
  std::future<Wake> wait = waitOnce(service, 60);
  service.wake();
  ASSERT_EQ(std::future_status::ready, wait.wait_for(std::chrono::seconds(5)));
  EXPECT_EQ(Wake::Signal, wait.get());
  EXPECT_FALSE(service.stopRequested());

  kivServiceThread::Guard held(service);
  timespec before{};
  clock_gettime(CLOCK_REALTIME, &before);
  timespec deadline{};
  EXPECT_EQ(Wake::Deadline, service.waitFor(1, &deadline));
  EXPECT_GE(deadline.tv_sec, before.tv_sec + 1);
}

// A period too long for the clock ends at the largest time, not wrapped into the past (where every
// wait would end at once and the loop spin).
TEST(ServiceThread, AnEndlessPeriodSaturates) {
  kivServiceThread service("TEST", "Test thread");
  timespec deadline{};
  std::future<Wake> wait = waitOnce(service, INT64_MAX, &deadline);
  ASSERT_EQ(std::future_status::timeout, wait.wait_for(std::chrono::milliseconds(200)));
  service.requestStop();
  EXPECT_EQ(Wake::Stop, wait.get());
  EXPECT_EQ(std::numeric_limits<time_t>::max(), deadline.tv_sec);
}

// A bounded join: a thread that ends in time is joined; one that does not is left running at the
// deadline and can still be joined later; the vendor call it is in is told while it is in it.
TEST(ServiceThread, ABoundedJoinLeavesAThreadThatDoesNotEnd) {
  kivServiceThread service("TEST", "Test thread");
  EXPECT_EQ(kivServiceThread::Join::NotStarted, service.joinUntil(kivtiming::monotonicDeadline(10)));

  ASSERT_EQ(0, service.start([] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }));
  EXPECT_EQ(kivServiceThread::Join::Joined, service.joinUntil(kivtiming::monotonicDeadline(5000)));
  EXPECT_FALSE(service.started());

  std::promise<void> inside;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_EQ(0, service.start([&] {
    kivVendorCall outer("OuterCall");
    {
      kivVendorCall call("HungCall");
      inside.set_value();
      released.wait();
    }
    EXPECT_STREQ("OuterCall", service.vendorCall()) << "the enclosing call is told again";
  }));
  inside.get_future().wait();
  EXPECT_STREQ("HungCall", service.vendorCall());
  const auto start = Clock::now();
  EXPECT_EQ(kivServiceThread::Join::StillRunning, service.joinUntil(kivtiming::monotonicDeadline(200)));
  EXPECT_GE(secondsSince(start), 0.19);
  EXPECT_LT(secondsSince(start), 2.0);
  EXPECT_TRUE(service.started());
  release.set_value();
  EXPECT_EQ(kivServiceThread::Join::Joined, service.joinUntil(kivtiming::monotonicDeadline(5000)));
  EXPECT_EQ(nullptr, service.vendorCall());

  // Outside a service thread the mark is nobody's.
  kivVendorCall elsewhere("Elsewhere");
  EXPECT_EQ(nullptr, service.vendorCall());
}

TEST(ServiceThread, AnExceptionEndsOnlyTheThreadAndIsLogged) {
  const kivtest::ScratchRoot& root = kivtest::processRoot();
  kivServiceThread service("TEST_TAG", "Test thread");
  ASSERT_EQ(0, service.start([] { throw std::runtime_error("body failed"); }));
  EXPECT_TRUE(service.join());
  ASSERT_EQ(0, service.start([] { throw 7; }));
  EXPECT_TRUE(service.join());
  const std::string log = kivtest::mainLogOf(root);
  EXPECT_NE(std::string::npos, log.find("TEST_TAG: Test thread ended by an exception: body failed"))
      << log;
  EXPECT_NE(std::string::npos, log.find("TEST_TAG: Test thread ended by an exception\n")) << log;
}

}  // namespace
