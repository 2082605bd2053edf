#include "kivServiceThread.h"

#include <cerrno>
#include <exception>
#include <utility>

#include "kivLogFormat.h"
#include "kivServiceTiming.h"

namespace {
// The service thread the calling thread runs, for kivVendorCall; null on other threads.
thread_local kivServiceThread* currentService = nullptr;
}  // namespace

kivServiceThread::kivServiceThread(const char* tag, std::string name)
    : tag_(tag), name_(std::move(name)) {
  // A bounded join measures its deadline on the monotonic clock: a clock set back at the stop must
  // not stretch it.
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_cond_init(&endCond_, &attributes);
  pthread_condattr_destroy(&attributes);
}

int kivServiceThread::start(std::function<void()> body, const Creator& creator) {
  if (started_) return EBUSY;
  pthread_mutex_lock(&endMutex_);
  ended_ = false;
  pthread_mutex_unlock(&endMutex_);
  body_ = std::move(body);
  int result = creator ? creator(&thread_, entry, this)
                       : pthread_create(&thread_, nullptr, entry, this);
  if (result != 0) {
    body_ = nullptr;
    return result;
  }
  started_ = true;
  return 0;
}

void kivServiceThread::startOnce(std::function<void()> body) {
  if (started_) return;
  int result = start(std::move(body));
  if (result != 0) KIV_LOG_ERROR(tag_, "Error: Unable to create thread: %d", result);
}

void kivServiceThread::stop() {
  requestStop();
  KIV_LOG_DEBUG(tag_, "Signaled for stop.");
  join();
}

bool kivServiceThread::join() {
  if (!started_) return false;
  int result = pthread_join(thread_, nullptr);
  if (result != 0) KIV_LOG_ERROR(tag_, "Error: Unable to join thread: %d", result);
  started_ = false;
  return true;
}

kivServiceThread::Join kivServiceThread::joinUntil(const timespec& deadline) {
  if (!started_) return Join::NotStarted;
  pthread_mutex_lock(&endMutex_);
  int waited = 0;
  while (!ended_ && waited != ETIMEDOUT) waited = pthread_cond_timedwait(&endCond_, &endMutex_, &deadline);
  const bool ended = ended_;
  pthread_mutex_unlock(&endMutex_);
  if (!ended) return Join::StillRunning;
  join();
  return Join::Joined;
}

void* kivServiceThread::entry(void* self) {
  auto* service = static_cast<kivServiceThread*>(self);
  // The body is the thread's own from here: the owner may start nothing new while it runs, and
  // the object may be destroyed at process exit while it still does.
  std::function<void()> body = std::move(service->body_);
  currentService = service;
  try {
    body();
  } catch (const std::exception& e) {
    KIV_LOG_ERROR(service->tag_, "%s ended by an exception: %s", service->name_.c_str(), e.what());
  } catch (...) {
    KIV_LOG_ERROR(service->tag_, "%s ended by an exception", service->name_.c_str());
  }
  currentService = nullptr;
  pthread_mutex_lock(&service->endMutex_);
  service->ended_ = true;
  pthread_cond_broadcast(&service->endCond_);
  pthread_mutex_unlock(&service->endMutex_);
  return nullptr;
}

kivVendorCall::kivVendorCall(const char* what)
    : thread_(currentService), previous_(thread_ != nullptr ? thread_->vendorCall_.load() : nullptr) {
  if (thread_ != nullptr) thread_->vendorCall_.store(what);
}

kivVendorCall::~kivVendorCall() {
  if (thread_ != nullptr) thread_->vendorCall_.store(previous_);
}

void kivServiceThread::lock() { pthread_mutex_lock(&mutex_); }

void kivServiceThread::unlock() { pthread_mutex_unlock(&mutex_); }

void kivServiceThread::requestStop() {
  Guard held(*this);
  requestStop(held);
}

void kivServiceThread::requestStop(const Guard&) {
  stop_.store(true);
  pthread_cond_broadcast(&cond_);
}

void kivServiceThread::wake() {
  Guard held(*this);
  wake(held);
}

void kivServiceThread::wake(const Guard&) { pthread_cond_broadcast(&cond_); }

kivServiceThread::Wake kivServiceThread::waitFor(int64_t seconds, timespec* deadline) {
  // A stop requested before this wait signalled nobody: it must not wait out the deadline.
  if (stop_.load()) return Wake::Stop;
  struct timespec until;
  if (clock_gettime(CLOCK_REALTIME, &until) != 0) {
    KIV_LOG_ERROR(tag_, "Failed to get current time! (errno: %d)", errno);
    return Wake::ClockFailed;
  }
  kivtiming::addSeconds(until, seconds);
  if (deadline != nullptr) *deadline = until;
  int waited = pthread_cond_timedwait(&cond_, &mutex_, &until);
  if (stop_.load()) return Wake::Stop;
  return waited == ETIMEDOUT ? Wake::Deadline : Wake::Signal;
}
