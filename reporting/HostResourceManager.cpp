/*
 * Keeps the host's part of the inventory (operating system facts, IPv4 addresses, memory sizes),
 * rebuilds it periodically and hands it out as JSON. init enters startInventory, whose loop runs
 * on the calling thread until a stop is requested; each build fills hostOSInfoList and
 * collectionInfo, then turns both into HostInventory. A build holds mlock from start to end, so
 * getInventoryJsonObject only tries that lock and otherwise copies prevHostInventory, which the
 * build saved at its start under prevInventoryLock. A build takes mlock before prevInventoryLock,
 * and that order must stay. The locks and the refresh state are static, hence shared by all
 * instances.
 */
#include "HostResourceManager.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>

#include "kivCommand.h"
#include "kivConfig.h"
#include "kivEventType.h"
#include "kivLogFormat.h"
#include "kivServiceTiming.h"
#include "kivUtils.h"
#include "platformCheck.h"

namespace {

constexpr const char* kTag = "HOST_RM";

// Guards currentTiming, so that setTiming and timing exchange the whole struct and a reader never
// sees half of an update.
std::mutex timingMutex;
HostResourceManager::Timing currentTiming;

// Asked for at each use, not fixed while libkiv loads: the install directory is fixed by its first
// reader, and a static initialiser would read it before a test or the demo has chosen its root.
std::string esxtopConfigPath() { return platformCheck::getDirectoryPath() + "/data/esxtopconf"; }

// Scope lock for the pthread mutexes, which std::lock_guard cannot take. It unlocks on every way
// out of the scope, exceptions included. The mutexes are not recursive: a second guard on the same
// one in the same thread would deadlock.
class MutexGuard {
 public:
  explicit MutexGuard(pthread_mutex_t& mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
  ~MutexGuard() { pthread_mutex_unlock(&mutex_); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  pthread_mutex_t& mutex_;
};

// Reads "\"%ld" from the start of a chunk: a double quote, then a signed decimal number (leading
// white space allowed). False, value untouched, when the chunk does not match.
bool readQuotedNumber(const std::string& chunk, long& value) {
  if (chunk.empty() || chunk[0] != '"') return false;
  const char* start = chunk.c_str() + 1;
  char* end = nullptr;
  errno = 0;
  long parsed = std::strtol(start, &end, 10);
  // No digits after the quote. Text behind the digits is ignored instead: "4096.75" with its
  // quotes gives 4096.
  if (end == start) return false;
  value = parsed;  // out of range saturates rather than wrapping
  return true;
}

// Host test events are raised on an object of their own: the running manager belongs to its thread.
void raiseHostTestEvent(int id, const std::string&) { HostResourceManager().generateTestEvent(id); }

}  // namespace

KIV_REGISTER_RESOURCE_MANAGER(1, HostResourceManager);
KIV_REGISTER_TEST_EVENTS(KIV_EVENT_TYPE_HOST, raiseHostTestEvent);

// Starts true so that the first pass of the loop builds at once instead of waiting a whole period.
bool HostResourceManager::refreshCache = true;
// Seconds since the epoch at the end of the last build; 0 means that no build has finished yet.
std::atomic<int64_t> HostResourceManager::lastRefreshTime{0};
std::atomic<bool> HostResourceManager::_cacheBuildInProgress{false};
bool HostResourceManager::getTotalPhysicalMemoryFailureLogged = false;
pthread_mutex_t HostResourceManager::mlock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t HostResourceManager::prevInventoryLock = PTHREAD_MUTEX_INITIALIZER;

HostResourceManager* HostResourceManager::getInstance() {
  static HostResourceManager instance;
  return &instance;
}

HostResourceManager::HostResourceManager() = default;
HostResourceManager::~HostResourceManager() = default;

void HostResourceManager::setTiming(const Timing& timing) {
  std::lock_guard<std::mutex> guard(timingMutex);
  currentTiming = timing;
}

HostResourceManager::Timing HostResourceManager::timing() {
  std::lock_guard<std::mutex> guard(timingMutex);
  return currentTiming;
}

// Does not return while the loop runs. A filled hostOSInfoList is taken as proof that a loop is
// already active, so a second call returns without starting another.
void HostResourceManager::init() {
  KIV_LOG_DEBUG(kTag, "Entry init()");
  bool built;
  {
    // The scope ends before startInventory is called, because the builds made there lock mlock
    // themselves.
    MutexGuard guard(mlock);
    built = !hostOSInfoList.empty();
  }
  if (built) {
    KIV_LOG_DEBUG(kTag, "KIV thread for host already active. Cannot spawn another one.");
    return;
  }
  genOSBootLogic();
  startInventory();
}

// One loop object for the process, so that stopResourceManagerJob signals the same object that
// startInventory waits on.
kivServiceThread& HostResourceManager::service() {
  static kivServiceThread loop(kTag, "Host resource manager");
  return loop;
}

// Runs the build loop, unless a build finished less than 3 seconds ago. A deadline leads to a
// build only if the last one is old enough: with a period of 300 and a build finished at 1000, a
// deadline at 1300 gives 300 > 299 and builds; had another build finished at 1100, 200 would not
// pass and the loop would wait again.
void HostResourceManager::startInventory() {
  KIV_LOG_DEBUG(kTag, "Entry startInventory");
  if (lastRefreshTime.load() != 0) {
    KIV_LOG_DEBUG(kTag, "Attempting to refresh Cache.");
    if (static_cast<int64_t>(time(nullptr)) - lastRefreshTime.load() < 3) {
      KIV_LOG_DEBUG(kTag, "cache was recently refreshed. skipping the current refresh cycle");
      return;
    }
  }
  // Read once, so a later setTiming does not change the period of a loop that is already running.
  const long period = static_cast<long>(timing().refreshPeriod);
  kivServiceThread& loop = service();
  loop.lock();
  for (;;) {
    if (!loop.stopRequested() && !refreshCache) {
      struct timespec deadline {};
      const kivServiceThread::Wake wake = loop.waitFor(period, &deadline);
      if (wake == kivServiceThread::Wake::ClockFailed) {
        loop.unlock();
        return;
      }
      // Only a deadline leads to a build; a stop or a spurious wake starts a fresh wait.
      if (wake == kivServiceThread::Wake::Deadline &&
          static_cast<int64_t>(deadline.tv_sec) - lastRefreshTime.load() > period - 1)
        refreshCache = true;
    }
    loop.unlock();
    // Tested before refreshCache, so a stop wins over a pending build. The loop lock is already
    // released here, as it must be on every return.
    if (loop.stopRequested()) return;
    if (refreshCache) {
      // Cleared before the build, not after it, so that a request set while the build runs is not
      // lost.
      refreshCache = false;
      cacheBuild();
    }
    loop.lock();
  }
}

void HostResourceManager::cacheBuild() {
  KIV_LOG_DEBUG(kTag, "Starting Host resource manager cache build.");
  {
    MutexGuard guard(mlock);
    _cacheBuildInProgress.store(true);
    // Must come before createJsonStringUsingJsonCpp, which replaces HostInventory; readers are
    // served this copy during the build. In the first build the copy is empty.
    backupInventory();
    hostOSInfoList.clear();
    populateHostInfo();
    populateCollectionInfo();
    createJsonStringUsingJsonCpp();
    _cacheBuildInProgress.store(false);
    // Taken after the work, so the refresh period counts from the end of a build and not from its
    // start.
    lastRefreshTime.store(static_cast<int64_t>(time(nullptr)));
  }
  // Sets cacheReady and, when the aggregator found this manager late, requests one push; after
  // mlock is released, since the push thread may be reading us.
  completeCacheBuild("hostRM Requesting cache push", kTag);
  KIV_LOG_DEBUG(kTag, "Exiting CacheBuild");
}

void HostResourceManager::backupInventory() {
  MutexGuard guard(prevInventoryLock);
  prevHostInventory = HostInventory;
}

void HostResourceManager::populateHostInfo() {
  KIV_LOG_DEBUG(kTag, " Populating host information.");
  kivUtils utils;
  kivHostOSInfo info;
  info.setHostName(utils.readHostName());
  info.setOSName(utils.readHostOSName());
  info.setOSVersion(utils.readHostOSVersion());
  info.setOSDescription(utils.readHostOSDescription());
  int osType = 0;
  utils.getOSType(&osType);
  info.setOSType(osType);
  info.setIPv4Addresses(utils.updateAndFetchIPAddresses());
  std::vector<double> memory = getTotalPhysicalMemory();
  // The vector holds either two values, total then free, or none when the sample failed; a failure
  // is recorded as 0 and 0.
  if (memory.size() >= 2)
    info.setOSMemorySummary(memory[0], memory[1]);
  else
    info.setOSMemorySummary(0, 0);
  hostOSInfoList.push_back(info);
}

// Splits at commas only, each chunk keeping its comma. The data row is recognised by a chunk that
// starts with a newline, so the header row has to end in a comma. Example: the header puts
// "Machine MBytes" in column 2, the chunk with the newline and the time resets the count to 1, and
// the next chunk, column 2, supplies the total. Values that are not found stay 0.
void HostResourceManager::parseEsxtopMemory(const std::string& csv, long& totalMBytes,
                                            long& freeMBytes) {
  totalMBytes = 0;
  freeMBytes = 0;
  int column = 0;
  bool dataRow = false;
  // Columns count from 1, so 0 means that the heading was not seen and matches no data column. If
  // a heading occurs more than once, the last one counts.
  int totalColumn = 0;
  int freeColumn = 0;
  std::size_t pos = 0;
  while (pos < csv.size()) {
    std::size_t comma = csv.find(',', pos);
    std::size_t end = comma == std::string::npos ? csv.size() : comma + 1;
    const std::string chunk = csv.substr(pos, end - pos);
    pos = end;
    ++column;
    if (!dataRow) {
      if (chunk[0] == '\n') {
        // The data row's first column (the sample time): counted, not evaluated.
        dataRow = true;
        column = 1;
        continue;
      }
      if (chunk.find("Machine MBytes") != std::string::npos) totalColumn = column;
      if (chunk.find("\\Memory\\Free MBytes") != std::string::npos) freeColumn = column;
      continue;
    }
    if (column == totalColumn) readQuotedNumber(chunk, totalMBytes);
    if (column == freeColumn) readQuotedNumber(chunk, freeMBytes);
  }
}

// Returns total and free memory in GiB, or an empty vector when the command fails. Output without
// the expected columns is no failure: it gives two zeros.
std::vector<double> HostResourceManager::getTotalPhysicalMemory() {
  // The sample is captured in memory: a fixed-name capture file in a shared directory could be
  // planted or left over from an earlier sample.
  kivcmd::Options options;
  // The build holds mlock while the command runs, so this limit of one minute also bounds how long
  // the sample can keep the lock.
  options.timeoutMs = 60000;
  options.maxOutput = 16u * 1024u * 1024u;
  kivcmd::Result result =
      kivcmd::runCommand({"esxtop", "-c", esxtopConfigPath(), "-b", "-n", "1"}, options);
  if (!result.ok()) {
    // The flag is never reset here, so only the first failure is logged and a host without a
    // working command does not fill the log at each build.
    if (!getTotalPhysicalMemoryFailureLogged) {
      KIV_LOG_ERROR(kTag, "Error occurred in fetching physical memory information : %s",
                    kivcmd::describe(result).c_str());
      getTotalPhysicalMemoryFailureLogged = true;
    }
    return {};
  }
  long totalMBytes = 0;
  long freeMBytes = 0;
  parseEsxtopMemory(result.output, totalMBytes, freeMBytes);
  // Whole GiB, remainder dropped: 262143 MBytes are 255 GiB.
  return {static_cast<double>(totalMBytes / 1024), static_cast<double>(freeMBytes / 1024)};
}

void HostResourceManager::populateCollectionInfo() {
  collectionInfo.setCollectionType("FieldAssist");
  // The document's field is a 32-bit int: a larger configured period saturates there, as the push
  // period itself does, rather than wrapping into a negative number.
  const int64_t minutes = kivConfig::getInstance()->getInventoryPushIntervalSettings();
  // For example, 3000000000 minutes become 2147483647.
  collectionInfo.setCollectionFrequencyMin(static_cast<int>(std::min<int64_t>(
      std::max<int64_t>(minutes, std::numeric_limits<int>::min()), std::numeric_limits<int>::max())));
  collectionInfo.setLastCollection(kivUtils().getDateTime());
}

void HostResourceManager::createJsonStringUsingJsonCpp() {
  if (hostOSInfoList.empty()) return;
  HostInventory.clear();
  const kivHostOSInfo& info = hostOSInfoList.front();
  Json::Value os(Json::objectValue);
  os["HostName"] = info.getHostName();
  os["OSName"] = info.getOSName();
  os["OSVersion"] = info.getOSVersion();
  os["OSDescription"] = info.getOSDescription();
  os["OSType"] = info.getOSType();
  Json::Value memory(Json::objectValue);
  memory["TotalSystemMemoryGiB"] = info.getOSMemorySummary().getTotalSystemMemGiB();
  memory["TotalFreeSystemMemoryGiB"] = info.getOSMemorySummary().getTotalFreeSystemMemoryGiB();
  os["OSMemorySummary"] = memory;
  Json::Value addresses(Json::arrayValue);
  for (const std::string& address : info.getIPv4Addresses().getIPv4Address()) {
    Json::Value entry(Json::objectValue);
    entry["Address"] = address;
    addresses.append(entry);
  }
  // The document thus carries at least one address entry, even when no address was found.
  if (addresses.empty()) {
    Json::Value entry(Json::objectValue);
    entry["Address"] = "127.0.0.1";
    addresses.append(entry);
  }
  os["IPv4Addresses"] = addresses;

  Json::Value collection(Json::objectValue);
  collection["CollectionType"] = collectionInfo.getCollectionType();
  collection["CollectionFrequencyMin"] = collectionInfo.getCollectionFrequencyMin();
  collection["LastCollection"] = collectionInfo.getLastCollection();

  // The element is a member that is reused: these two keys are overwritten at each build and any
  // other key in it stays. HostInventory receives a copy and holds exactly one element afterwards.
  hostInventoryElement["CollectionInfo"] = collection;
  hostInventoryElement["HostOSInfo"] = os;
  HostInventory.push_back(hostInventoryElement);
}

// Returns 0 with the current inventory or 1 with the previous one, which may be empty.
int HostResourceManager::getInventoryJsonObject(std::vector<Json::Value>& inventory) {
  // The flag spares the lock attempt during a build; the trylock covers the moment before the flag
  // is set, and also fails while another reader holds mlock, so 1 does not prove that a build is
  // running.
  if (!_cacheBuildInProgress.load() && pthread_mutex_trylock(&mlock) == 0) {
    inventory = HostInventory;
    pthread_mutex_unlock(&mlock);
    return 0;
  }
  KIV_LOG_DEBUG(kTag, "Cache build is in progress. Returning previous copy of inventory.");
  MutexGuard guard(prevInventoryLock);
  inventory = prevHostInventory;
  return 1;
}

bool HostResourceManager::isInventoryReady(int query) {
  KIV_LOG_INFO(kTag, "Host cache ready %d", cacheReady.load() ? 1 : 0);
  return answerInventoryReady(query);
}

// True once an inventory exists. Makes up to three attempts with a pause after each failed one,
// and gives up early when the pause reports false.
bool HostResourceManager::isRunning() {
  const unsigned pause = timing().runningPause;
  for (int retry = 0; retry < 3; ++retry) {
    std::size_t elements;
    bool building;
    {
      // Unlike the inventory readers this blocks, so a call made during a build waits until that
      // build is done.
      MutexGuard guard(mlock);
      building = _cacheBuildInProgress.load();
      elements = HostInventory.size();
    }
    if (!building && elements > 0) return true;
    KIV_LOG_WARNING(kTag, "_cacheBuildInProgress = %d,HostInventory.size() =%zu,retryCount =%d",
                    building ? 1 : 0, elements, retry);
    if (!kivtiming::pauseUnlessStopping(static_cast<long>(pause) * 1000L)) return false;
  }
  return false;
}

// Only signals and does not wait: a build in progress finishes before the loop sees the request.
void HostResourceManager::stopResourceManagerJob() {
  KIV_LOG_INFO(kTag, "Resource manager stop called.");
  service().requestStop();
  KIV_LOG_INFO(kTag, "Signalled for stop.");
}

// Has no previous copy to fall back to: the result is empty while mlock is held, just as before
// the first build, and callers cannot tell the two apart.
std::vector<kivHostOSInfo> HostResourceManager::getHostInventory() {
  if (_cacheBuildInProgress.load() || pthread_mutex_trylock(&mlock) != 0) return {};
  std::vector<kivHostOSInfo> copy = hostOSInfoList;
  pthread_mutex_unlock(&mlock);
  return copy;
}

std::vector<std::string> HostResourceManager::getIPAddress() {
  std::vector<std::string> addresses;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return addresses;
  // Frees the list on every return below; entries point into it, so texts are copied out before
  // the function ends.
  std::unique_ptr<struct ifaddrs, void (*)(struct ifaddrs*)> owner(list, freeifaddrs);
  for (struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address has a null ifa_addr, so this test must come before the
    // family is read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(entry->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
    const char* name = entry->ifa_name != nullptr ? entry->ifa_name : "";
    KIV_LOG_DEBUG(kTag, "%s IP Address %s\n", name, text);
    // Loopback is left out by interface name, not by address range.
    if (std::string(name) != "lo") addresses.push_back(text);
  }
  return addresses;
}
