#include "kivJsonAggregator.h"

#include <malloc.h>

#include <exception>
#include <memory>
#include <sstream>
#include <vector>

#include "IPMIUtils.h"
#include "Logger.h"
#include "kivConfig.h"
#include "kivLogFormat.h"
#include "kivModuleNames.h"
#include "kivResourceManager.h"
#include "kivServiceTiming.h"

namespace {

constexpr const char* kTag = "JSON_AGGR";
// Readiness queries before the first push whatever the managers answer (numbered 0 to 8).
constexpr int kReadinessQueries = 9;

int sendThroughTransport(const std::string& command, const std::string& payload) {
  return ipmi::IPMIUtils::ZVK_CLI_Cmd_Execution(command, payload);
}

std::atomic<kivJsonAggregator::Sender> sender{sendThroughTransport};

}  // namespace

// The sections take the resource names, but for the host's (Oem) and type 5's.
std::map<int, std::string> kiv_RM_to_string = {
    {FIBRE_CHANNEL_DEVICES, kivModuleName(FIBRE_CHANNEL_DEVICES)},
    {HOST_OS_INFO, "Oem"},
    {STORAGE_CONTROLLERS, kivModuleName(STORAGE_CONTROLLERS)},
    {ETHERNET_DEVICES, kivModuleName(ETHERNET_DEVICES)},
    {GPU_DEVICES, "Processors"},
    {INFINIBAND_DEVICES, kivModuleName(INFINIBAND_DEVICES)}};

bool kivJsonAggregator::pushInventory = true;
std::atomic<bool> kivJsonAggregator::firstInventoryPushComplete{false};

kivJsonAggregator::kivJsonAggregator() = default;

kivJsonAggregator* kivJsonAggregator::getInstance() {
  static kivJsonAggregator instance;
  return &instance;
}

void kivJsonAggregator::setSender(Sender s) { sender.store(s != nullptr ? s : sendThroughTransport); }

bool kivJsonAggregator::isInventorySent() { return firstInventoryPushComplete.load(); }

void kivJsonAggregator::sendInventory(bool request) {
  if (request) {
    kivServiceThread::Guard held(service());
    pushInventory = true;
    if (firstInventoryPushComplete.load()) {
      KIV_LOG_DEBUG(kTag, "Request to send inventory");
      service().wake(held);
    } else {
      // Left pending: the first push serves it.
      KIV_LOG_DEBUG(kTag, "Dropping inventory send request");
    }
    return;
  }
  if (service().started()) return;
  KIV_LOG_DEBUG(kTag, "Creating Json Aggregator thread");
  // The thread pushes from an aggregator object of its own.
  service().startOnce([] {
    kivJsonAggregator own;
    own.initializeCachePush();
  });
}

void kivJsonAggregator::stopkivJsonAggregator() {
  KIV_LOG_DEBUG(kTag, "Stopping kivJsonAggr");
  service().stop();
}

bool kivJsonAggregator::aggrThreadSleep(long seconds) {
  if (service().waitFor(seconds) == kivServiceThread::Wake::ClockFailed) return false;
  KIV_LOG_DEBUG(kTag, "Thread signaled");
  return true;
}

bool kivJsonAggregator::checkIfInventoryReady() {
  KIV_LOG_DEBUG(kTag, "Entry checkIfInventoryReady");
  kivConfig* config = kivConfig::getInstance();
  long interval = static_cast<long>(config->getInventoryQueryInterval());
  for (int query = 0; query < kReadinessQueries; ++query) {
    KIV_LOG_DEBUG(kTag, "Aggregator thread sleeping for %ld sec iteration no. %d", interval,
                  query + 1);
    // A stop that came before this thread first took the mutex signalled nobody: waiting out the
    // interval would hold up the daemon's shutdown for that long (the wait itself checks it too).
    if (service().stopRequested()) return false;
    if (!aggrThreadSleep(interval)) return false;
    if (service().stopRequested()) return false;
    bool allReady = true;
    // Every enabled manager is asked, also after one has answered not ready: query 8 arms the
    // late-readiness push of each of them.
    for (int type = 0; type <= 6; ++type) {
      if (!config->isResourceEnabled(type)) continue;
      kivResourceManager* manager = kivFactory().createInstance(type);
      if (manager == nullptr) continue;
      if (!manager->isInventoryReady(query)) {
        KIV_LOG_INFO(kTag, "RM %d not ready with inventory", type);
        allReady = false;
      }
    }
    if (allReady) return true;
  }
  return true;
}

void kivJsonAggregator::initializeCachePush() {
  const long period =
      kivtiming::minutesToSeconds(kivConfig::getInstance()->getInventoryPushIntervalSettings());
  kivServiceThread& thread = service();
  thread.lock();
  if (!checkIfInventoryReady()) {
    thread.unlock();
    return;
  }
  for (;;) {
    if (thread.stopRequested()) break;
    if (!pushInventory) {
      if (!aggrThreadSleep(period) || thread.stopRequested()) break;
    }
    pushInventory = false;
    // Never hold the aggregator's mutex while asking the managers: a manager may request a push
    // while it holds its own locks.
    thread.unlock();
    try {
      createInventoryJsonString();
    } catch (const std::exception& e) {
      // One bad document must not end the pushes of the whole run.
      KIV_LOG_ERROR(kTag, "Inventory push failed: %s", e.what());
      firstInventoryPushComplete.store(true);
    }
    releaseDocument();
    thread.lock();
  }
  thread.unlock();
}

void kivJsonAggregator::releaseDocument() {
  sections.clear();
#if defined(__GLIBC__)
  // The document's text and its stream's buffers lie between longer-lived blocks, so freeing them
  // alone gives no page back: the daemon would stay as large as at its biggest push.
  malloc_trim(0);
#endif
}

void kivJsonAggregator::addSection(const std::string& name, List list, bool object) {
  if (list == nullptr || list->empty()) return;
  Section& section = sections[name];
  section.object = object;
  section.lists.push_back(std::move(list));
}

void kivJsonAggregator::createInventoryJsonString() {
  sections.clear();
  kivConfig* config = kivConfig::getInstance();
  static const char* const kStorageSections[] = {kivModuleName(STORAGE_CONTROLLERS), "Drives",
                                                 "Volumes", "StorageEnclosures"};
  for (int type = 0; type <= 6; ++type) {
    if (!config->isResourceEnabled(type)) continue;
    kivResourceManager* manager = kivFactory().createInstance(type);
    if (manager == nullptr) continue;
    // The managers' own lists, shared rather than copied: a published list never changes.
    kivResourceManager::Snapshot list;
    int result = 0;
    switch (type) {
      case 0:
      case 3:
      case 6:
        result = manager->getInventorySnapshot(0, list);
        addSection(kiv_RM_to_string.at(type), std::move(list), false);
        break;
      case 1:
        result = manager->getInventorySnapshot(0, list);
        addSection(kiv_RM_to_string.at(type), std::move(list), true);
        break;
      case 2:
        for (int kind = 1; kind <= 4; ++kind) {
          result = manager->getInventorySnapshot(kind, list);
          addSection(kStorageSections[kind - 1], std::move(list), false);
        }
        break;
      default:
        break;
    }
    KIV_LOG_DEBUG(kTag, "RM inventory type: [%d]", result);
  }
  if (sections.empty()) {
    KIV_LOG_WARNING(kTag, "No inventory information found!");
  } else {
    sendJsonString();
  }
  firstInventoryPushComplete.store(true);
}

void kivJsonAggregator::sendJsonString() {
  // The document's frame and the elements written one by one with the compact writer give the
  // bytes that writing the whole tree would: with no indentation the writer puts nothing between
  // tokens, and an object's members (the sections here) come in the byte order of their names.
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  const std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
  std::ostringstream out;
  out << "{\"HostDataCollection\":{";
  bool firstSection = true;
  for (const auto& named : sections) {
    const Section& section = named.second;
    if (!firstSection) out << ',';
    firstSection = false;
    writer->write(Json::Value(named.first), &out);
    out << ':';
    if (section.object) {
      // With several elements the last one wins, as when each was assigned in turn.
      writer->write(section.lists.back()->back(), &out);
      continue;
    }
    out << '[';
    bool firstElement = true;
    for (const List& list : section.lists) {
      for (const Json::Value& element : *list) {
        if (!firstElement) out << ',';
        firstElement = false;
        writer->write(element, &out);
      }
    }
    out << ']';
  }
  out << "}}";
  const std::string text = out.str();
  if (kivlog::enabled(kivlog::Level::Info)) {
    CPlusPlusLogging::Logger* logger = CPlusPlusLogging::Logger::getInstance();
    logger->info("*************printing final Json String*******", kTag, __LINE__);
    logger->info(text, kTag, __LINE__);
  }
  if (sender.load()("WriteInventory", text) == 1)
    KIV_LOG_ERROR(kTag, "An Error occurred in delivering inventory string to ZVK!");
  else
    KIV_LOG_DEBUG(kTag, "Success in delivering inventory string to ZVK!");
}

kivServiceThread& kivJsonAggregator::service() {
  static kivServiceThread thread(kTag, "Inventory push thread");
  return thread;
}
