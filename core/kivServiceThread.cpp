#include "kivServiceThread.h"

#include <cerrno>
#include <exception>
#include <utility>

#include "kivLogFormat.h"
#include "kivServiceTiming.h"

kivServiceThread::kivServiceThread(const char* tag, std::string name)
    : tag_(tag), name_(std::move(name)) {}

int kivServiceThread::start(std::function<void()> body, const Creator& creator) {
  if (started_) return EBUSY;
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

void* kivServiceThread::entry(void* self) {
  auto* service = static_cast<kivServiceThread*>(self);
  // The body is the thread's own from here: the owner may start nothing new while it runs, and
  // the object may be destroyed at process exit while it still does.
  std::function<void()> body = std::move(service->body_);
  try {
    body();
  } catch (const std::exception& e) {
    KIV_LOG_ERROR(service->tag_, "%s ended by an exception: %s", service->name_.c_str(), e.what());
  } catch (...) {
    KIV_LOG_ERROR(service->tag_, "%s ended by an exception", service->name_.c_str());
  }
  return nullptr;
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
