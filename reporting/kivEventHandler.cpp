/*
 * Delivers events one by one for each caller: generateEvent counts the event, shows it to the
 * observer, applies the inventory filter, then blocks on a new thread that builds the JSON, logs
 * it and sends it. The status comes back through an EventJob in the caller's frame. The counts are
 * kept per producer thread, while the observer is one atomic pointer shared by all threads.
 */
#include "kivEventHandler.h"

#include <pthread.h>

#include <atomic>
#include <exception>

#include "IPMIUtils.h"
#include "Logger.h"
#include "kivJsonAggregator.h"
#include "kivUtils.h"

namespace {

const char* const kTag = "EVT_HANDLER";

// Updated on the producer's thread, before the worker starts and after it is joined, so the counts
// need no lock and callers do not mix.
thread_local kivEventHandler::ThreadOutcome tOutcome;
std::atomic<kivEventHandler::Observer> gObserver{nullptr};

// What the event thread gets: the caller's event, and where to put the delivery status.
struct EventJob {
  const kivEvent* event;
  // A plain int is enough: the worker writes it and the producer reads it only after the join.
  int status;
};

CPlusPlusLogging::Logger* logger() { return CPlusPlusLogging::Logger::getInstance(); }

// Texts that mean "no location"; compared exactly, so other spellings are sent.
bool isNoLocation(const std::string& loc) {
  return loc.empty() || loc == "Not Applicable" || loc == "Not Available" || loc == "NotApplicable" ||
         loc == "NotAvailable";
}

}  // namespace

bool kivEventHandler::passesBeforeInventory(int eventID) {
  switch (eventID) {
    case 356:
    case 359:
    case 360:
    case 434:
    case 435:
      return true;
    default:
      return false;
  }
}

std::string kivEventHandler::buildEventJson(const kivEvent& event) {
  kivUtils utils;
  int osType = 0;
  utils.getOSType(&osType);
  const std::string address = utils.getPrimaryIPAddress();

  Json::Value root(Json::objectValue);
  root["HostName"] = utils.readHostName();
  root["OSVersion"] = utils.readHostOSVersion();
  root["OSType"] = osType;
  if (!address.empty()) {
    Json::Value entry(Json::objectValue);
    entry["Address"] = address;
    // Indexing the absent member with 0 turns it into an array of one object; without an address
    // the key is left out.
    root["IPv4Addresses"][0] = entry;
  }
  root["ID"] = event.getEventID();
  root["Source"] = event.getSource();
  root["EventTime"] = event.getEventTime();
  const std::string location = event.getPhyLoc();
  if (!isNoLocation(location)) root["PhysicalLocation"] = location;
  Json::Value data = event.getVariableData();
  // Only a JSON null is left out; an empty object given as data is still sent.
  if (!data.isNull()) root["VariableData"] = data;

  Json::StreamWriterBuilder writer;
  // Empty indentation makes jsoncpp write the whole text on one line.
  writer["indentation"] = "";
  std::string text = Json::writeString(writer, root);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

int kivEventHandler::sendEventToZVK(std::string json) {
  int rc = ipmi::IPMIUtils::ZVK_CLI_Cmd_Execution("QuillPost", json);
  if (rc == 1) {
    logger()->error("FAILURE in logging event to ZVK", kTag, __LINE__);
  } else {
    CPlusPlusLogging::Logger* l = logger();
    if (l->getDebugLoglevel() == 1 || l->getLoglevel() <= 1)
      l->debug("SUCCESS in delivering event to ZVK", kTag, __LINE__);
  }
  return rc;
}

namespace {

// Builds, logs and sends one event; 0 delivered, 1 not. Nothing may leave a thread body: a failure
// to build or send is logged and the event is lost, as any failed delivery is.
int deliver(const kivEvent& event) {
  try {
    std::string text = kivEventHandler::buildEventJson(event);
    CPlusPlusLogging::Logger* l = logger();
    if (l->getLoglevel() <= 2) l->info(text, kTag, __LINE__);
    return kivEventHandler::sendEventToZVK(text);
  } catch (const std::exception& e) {
    logger()->error(std::string("Event could not be delivered: ") + e.what(), kTag, __LINE__);
  } catch (...) {
    logger()->error("Event could not be delivered", kTag, __LINE__);
  }
  return 1;
}

void* runEventJob(void* arg) {
  EventJob* job = static_cast<EventJob*>(arg);
  job->status = deliver(*job->event);
  return nullptr;
}

}  // namespace

// Takes a bare kivEvent, not an EventJob, and drops the status; the event must outlive the thread.
extern "C" void* startEventGeneration(void* arg) {
  deliver(*static_cast<const kivEvent*>(arg));
  return nullptr;
}

void kivEventHandler::resetThreadOutcome() { tOutcome = ThreadOutcome(); }

kivEventHandler::ThreadOutcome kivEventHandler::threadOutcome() { return tOutcome; }

void kivEventHandler::setObserver(Observer observer) { gObserver.store(observer); }

int kivEventHandler::generateEvent(kivEvent event) {
  // Counted before the filter, so a dropped event or a failed thread start shows as raised 1,
  // delivered 0.
  ++tOutcome.raised;
  // Loaded once, so a concurrent setObserver(nullptr) cannot slip in between the test and the
  // call.
  if (Observer observer = gObserver.load()) observer(event);
  // Before the first inventory, event 356 goes on while 357 is dropped here, with no queue to send
  // it later.
  if (!kivJsonAggregator::getInstance()->isInventorySent() && !passesBeforeInventory(event.getEventID()))
    return 1;
  EventJob job{&event, 1};
  pthread_t thread;
  if (pthread_create(&thread, nullptr, runEventJob, &job) != 0) {
    logger()->error("Unable to spawn a thread to handle event.", kTag, __LINE__);
    return 1;
  }
  // The event lives in this frame until the thread has ended.
  pthread_join(thread, nullptr);
  if (job.status == 0) ++tOutcome.delivered;
  return job.status;
}
