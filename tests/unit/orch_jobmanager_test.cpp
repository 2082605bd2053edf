// Job manager: one thread per resource type 0 to 3, started, stopped and joined in order, and the
// start/stop record with its crash-safe replacement. The configuration enables types 1 and 3 only,
// so each run shows both an enabled and a disabled type.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kivFakeResourceManager.h"
#include "kivJobManager.h"
#include "kivResourceManager.h"
#include "kivServiceThread.h"
#include "kivTestDaemon.h"
#include "kivTestEnvironment.h"
#include "kivTestSupport.h"
#include "kivUtils.h"

namespace {

kivtest::ScratchRoot*& root = kivtest::addTestEnvironment([](const kivtest::ScratchRoot& scratch) {
  return "{\"EnableResources\":[\"HostOSInfo\",\"EthernetDevices\"],"
         "\"LoggingLevel\":\"Info\",\"EnableDebugLog\":true,"
         "\"KIVLogLocation\":\"" + scratch.path("/log/kiv.log") + "\","
         "\"DebugLogLocation\":\"" + scratch.path("/log/kivdebug.log") + "\"}";
});

const std::string kRecord = "/opt/orxkiv/vital/orxKIVStartStop.txt";
const std::string kTemporary = "/opt/orxkiv/vital/orxKIVStartStoptmp.txt";

template <typename Pred>
bool waitFor(Pred pred, int ms = 2000) {
  return kivtest::waitFor(pred, ms, 5);
}

size_t indexOf(const std::vector<std::string>& v, const std::string& entry) {
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] == entry) return i;
  return v.size();
}

// Thread creation as the job manager asks for it, recorded; types listed in failTypes fail.
std::mutex creationMutex;
std::vector<int> creations;
std::vector<int> failTypes;
int recordingCreator(int type, pthread_t* thread, const pthread_attr_t* attr,
                     void* (*routine)(void*), void* arg) {
  {
    std::lock_guard<std::mutex> lock(creationMutex);
    creations.push_back(type);
    for (int t : failTypes)
      if (t == type) return EAGAIN;
  }
  return pthread_create(thread, attr, routine, arg);
}

// Fakes in the places of all four managers for the life of one test.
class FakeManagers {
 public:
  FakeManagers() {
    for (int type = 0; type < 4; ++type) {
      fakes_[type] = std::make_unique<kivtest::FakeResourceManager>(type, journal);
      previous_[type] = kivFactory::replaceInstance(type, fakes_[type].get());
    }
    std::lock_guard<std::mutex> lock(creationMutex);
    creations.clear();
    failTypes.clear();
    kivJobManager::setThreadCreator(recordingCreator);
  }
  ~FakeManagers() {
    kivJobManager::setThreadCreator(nullptr);
    for (int type = 0; type < 4; ++type) kivFactory::replaceInstance(type, previous_[type]);
  }
  kivtest::Journal journal;

 private:
  std::unique_ptr<kivtest::FakeResourceManager> fakes_[4];
  kivResourceManager* previous_[4] = {};
};

// stopResourceManagers, failing the test instead of hanging it.
bool stopsWithin(int seconds) {
  auto done = std::async(std::launch::async, [] { kivJobManager::getInstance()->stopResourceManagers(); });
  return done.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
}

TEST(JobManagerThreads, EnabledTypesRunAndAreStoppedInOrderAllFourJoined) {
  FakeManagers fakes;
  ASSERT_TRUE(kivJobManager::getInstance()->startResourceManagers());
  {
    std::lock_guard<std::mutex> lock(creationMutex);
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), creations);
  }
  ASSERT_TRUE(waitFor([&] {
    return fakes.journal.contains("init 1") && fakes.journal.contains("init 3");
  }));
  ASSERT_TRUE(stopsWithin(5));
  std::vector<std::string> j = fakes.journal.entries();
  // Disabled types never run their manager and are never told to stop.
  for (const char* absent : {"init 0", "init 2", "stop 0", "stop 2"})
    EXPECT_EQ(j.size(), indexOf(j, absent)) << absent;
  // Stop order 1 before 3; both threads had ended when the stop returned.
  ASSERT_LT(indexOf(j, "stop 1"), indexOf(j, "stop 3"));
  EXPECT_LT(indexOf(j, "end 1"), j.size());
  EXPECT_LT(indexOf(j, "end 3"), j.size());
  EXPECT_LT(indexOf(j, "stop 1"), indexOf(j, "end 1"));

  std::string debug = root->read("/log/kivdebug.log");
  EXPECT_NE(std::string::npos, debug.find("JOB_MGR: Creating thread for HostOSInfo"));
  EXPECT_NE(std::string::npos, debug.find("JOB_MGR: Creating thread for EthernetDevices"));
  EXPECT_NE(std::string::npos,
            debug.find("JOB_MGR: Resource manager FibreChannelDevices [0] is disabled."));
  EXPECT_NE(std::string::npos,
            debug.find("JOB_MGR: Resource manager StorageControllers [2] is disabled."));
  std::string log = root->read("/log/kiv.log");
  size_t stopping = log.rfind("JOB_MGR: stopping all the RM");
  size_t exiting = log.rfind("JOB_MGR: KIV Exiting Gracefully!");
  ASSERT_NE(std::string::npos, stopping);
  ASSERT_NE(std::string::npos, exiting);
  EXPECT_LT(stopping, exiting);
}

TEST(JobManagerThreads, ThreadThatCannotBeCreatedDoesNotHangTheStop) {
  FakeManagers fakes;
  {
    std::lock_guard<std::mutex> lock(creationMutex);
    failTypes = {2};
  }
  EXPECT_FALSE(kivJobManager::getInstance()->startResourceManagers());
  {
    std::lock_guard<std::mutex> lock(creationMutex);
    // No thread is attempted after the one that failed.
    EXPECT_EQ((std::vector<int>{0, 1, 2}), creations);
  }
  EXPECT_TRUE(waitFor([&] { return fakes.journal.contains("init 1"); }));
  // Type 3 never got a thread, but is enabled: it is told to stop, and only created threads are
  // joined.
  ASSERT_TRUE(stopsWithin(5));
  EXPECT_TRUE(fakes.journal.contains("end 1"));
  EXPECT_FALSE(fakes.journal.contains("init 3"));
  EXPECT_NE(std::string::npos, root->read("/log/kiv.log").find("JOB_MGR: Error:unable to create thread"));
  std::string record = root->read(kRecord);
  EXPECT_EQ(0u, record.find("last_start ")) << record;
  EXPECT_NE(std::string::npos, record.find("\ncurrent_start 0\n")) << record;
}

// A manager whose thread does not end at its stop: it stays inside a vendor library's call until the
// test lets it go.
class HungManager final : public kivtest::FakeResourceManager {
 public:
  using FakeResourceManager::FakeResourceManager;
  void init() override {
    kivVendorCall call("TestVendorCall");
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [this] { return released_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cond_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool released_ = false;
};

// The stop waits for the threads up to one deadline: a thread still inside a vendor call then is
// left behind with one line naming it, and the stop goes on to write its record.
TEST(JobManagerThreads, AThreadStuckInAVendorCallIsLeftBehindAtTheDeadline) {
  FakeManagers fakes;
  HungManager hung(3, fakes.journal);
  kivResourceManager* previous = kivFactory::replaceInstance(3, &hung);
  kivJobManager::setStopDeadlineMs(300);
  kivJobManager* jobs = kivJobManager::getInstance();
  // However the test ends, the hung thread is let go and joined before its manager goes.
  struct Cleanup {
    HungManager& hung;
    kivResourceManager* previous;
    ~Cleanup() {
      hung.release();
      kivJobManager::setStopDeadlineMs(0);
      kivJobManager::getInstance()->stopResourceManagers();
      kivFactory::replaceInstance(3, previous);
    }
  } cleanup{hung, previous};
  ASSERT_TRUE(jobs->startResourceManagers());
  ASSERT_TRUE(waitFor([&] { return fakes.journal.contains("init 1"); }));

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(stopsWithin(3)) << "the stop waited for the hung thread";
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  EXPECT_GE(seconds, 0.3);
  EXPECT_LT(seconds, 1.5);
  EXPECT_TRUE(jobs->threadsLeftBehind());
  EXPECT_TRUE(fakes.journal.contains("end 1")) << "the other thread is joined";
  const std::string log = root->read("/log/kiv.log");
  EXPECT_NE(std::string::npos,
            log.find("JOB_MGR: Resource manager EthernetDevices did not stop within 300 ms (inside "
                     "the vendor call TestVendorCall); left behind."))
      << log;
  EXPECT_NE(std::string::npos, root->read(kRecord).find("\ncurrent_start 0\n"));

  // Once it has returned, the next stop joins it.
  hung.release();
  ASSERT_TRUE(stopsWithin(3));
  EXPECT_FALSE(jobs->threadsLeftBehind());
}

// ---- The start/stop record ----

enum class Action { Start, StartTwice, StartThenStop };

struct RecordCase {
  const char* name;
  bool hasRecord;
  std::string before;
  Action action;
  // Expected contents; "T" stands for the recorded start time, "S" for the stop time.
  std::string expected;
};

std::string substitute(std::string text, time_t start, const std::string& stop) {
  std::string out;
  for (char c : text) {
    if (c == 'T')
      out += std::to_string(start);
    else if (c == 'S')
      out += stop;
    else
      out += c;
  }
  return out;
}

TEST(StartStopRecord, TableOfCases) {
  const std::vector<RecordCase> cases = {
      {"new record", false, "", Action::Start, "current_start T\nlast_start 0\nlast_stop 0\n"},
      {"existing record", true, "last_start 100\nlast_stop 200\ncurrent_start 0\n", Action::Start,
       "last_start 100\nlast_stop 200\ncurrent_start T\n"},
      {"two starts without a stop", true, "last_start 100\nlast_stop 200\ncurrent_start 0\n",
       Action::StartTwice, "last_start 100\nlast_stop 200\ncurrent_start T\n"},
      {"orderly stop", true, "current_start 5\nlast_start 1\nlast_stop 2\n", Action::StartThenStop,
       "last_start T\nlast_stop S\ncurrent_start 0\n"},
      {"stop after a new record", false, "", Action::StartThenStop,
       "last_start T\nlast_stop S\ncurrent_start 0\n"},
      {"line that merely contains the key", true,
       "old current_start=7 here\nlast_start 1\nlast_stop 2\n", Action::Start,
       "current_start T\nlast_start 1\nlast_stop 2\n"},
      {"last line without a line feed", true, "last_stop 2\ncurrent_start 9", Action::Start,
       "last_stop 2\ncurrent_start T\n"},
  };
  kivJobManager* jm = kivJobManager::getInstance();
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(root->path(kRecord).c_str());
    if (c.hasRecord) root->write(kRecord, c.before);
    // A copy left over by an earlier run is simply overwritten.
    root->write(kTemporary, "left over\n");
    time_t before = time(nullptr);
    jm->kivStartFileOperations(0);
    if (c.action == Action::StartTwice) jm->kivStartFileOperations(0);
    std::string stop;
    if (c.action == Action::StartThenStop) {
      jm->kivStartFileOperations(1);
      std::string text = root->read(kRecord);
      size_t at = text.find("last_stop ");
      ASSERT_NE(std::string::npos, at) << text;
      stop = text.substr(at + 10, text.find('\n', at) - at - 10);
      EXPECT_GE(std::stoll(stop), static_cast<long long>(jm->getStartTime()));
      EXPECT_LE(std::stoll(stop), static_cast<long long>(time(nullptr)));
    }
    EXPECT_GE(jm->getStartTime(), before);
    EXPECT_EQ(substitute(c.expected, jm->getStartTime(), stop), root->read(kRecord));
    EXPECT_FALSE(root->exists(kTemporary));
  }
}

TEST(StartStopRecord, StartKeepsTheHostBootTime) {
  kivJobManager::getInstance()->kivStartFileOperations(0);
  struct sysinfo info;
  ASSERT_EQ(0, sysinfo(&info));
  long expected = static_cast<long>(kivJobManager::getInstance()->getStartTime() - info.uptime);
  EXPECT_NEAR(expected, kivUtils().getSystemCurrentBootTime(), 2);
}

TEST(StartStopRecord, RecordStaysWhenTheCopyCannotBeWritten) {
  const std::string content = "last_start 100\nlast_stop 200\ncurrent_start 0\n";
  root->write(kRecord, content);
  ::unlink(root->path(kTemporary).c_str());
  // A directory in the copy's place: it cannot be opened for writing.
  ASSERT_EQ(0, ::mkdir(root->path(kTemporary).c_str(), 0755));
  EXPECT_FALSE(kivJobManager::rewriteRecord("current_start", 42));
  EXPECT_EQ(content, root->read(kRecord));
  ::rmdir(root->path(kTemporary).c_str());
}

// A writer replacing the record as fast as it can, killed at an arbitrary moment, while readers
// look at the record: every read finds a whole record, and so does the read after the kill.
TEST(StartStopRecord, ReplacementNeverLeavesTheRecordMissingOrPartial) {
  root->write(kRecord, "last_start 100\nlast_stop 200\ncurrent_start 0\n");
  auto whole = [](const std::string& text) {
    return text.compare(0, 29, "last_start 100\nlast_stop 200\n") == 0 &&
           text.compare(29, 14, "current_start ") == 0 && text.back() == '\n' &&
           text.find('\n', 29) == text.size() - 1;
  };
  pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    for (int64_t i = 1;; ++i) kivJobManager::rewriteRecord("current_start", i);
  }
  int reads = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
  while (std::chrono::steady_clock::now() < until) {
    std::string text = root->read(kRecord);
    ASSERT_TRUE(whole(text)) << "read " << reads << ": [" << text << "]";
    ++reads;
  }
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  std::string last = root->read(kRecord);
  EXPECT_TRUE(whole(last)) << last;
  EXPECT_GT(reads, 10);
}

}  // namespace
