// Host facts: host name, OS texts, OS type code and the IPv4 addresses with the primary one.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/utsname.h>

#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "Logger.h"
#include "kivCommand.h"
#include "kivLogFormat.h"
#include "kivUtils.h"

using CPlusPlusLogging::Logger;

std::mutex kivUtils::mutex_lock;
std::string kivUtils::primaryIPv4Address;
std::string kivUtils::auxIPv4Address;
std::string kivUtils::OSName;
std::string kivUtils::OSVersion;

namespace {

const char* const kTag = "KIV_UTILS";
const char* const kLoopbackText = "127.0.0.1";

// The interface list source; swapped only by tests, before the scans they make.
kivUtils::InterfaceListGet interfaceListGet = ::getifaddrs;
kivUtils::InterfaceListFree interfaceListFree = ::freeifaddrs;

bool debugOn() {
  Logger* log = Logger::getInstance();
  return log->getDebugLoglevel() == 1 || log->getLoglevel() <= 1;
}

// Concurrent first calls would fill the same cache at once: one lock for both OS texts, held while
// the command runs so that a second caller waits for the first one's answer.
std::mutex osTextLock;

// Every event carries the OS version, so a localcli that hangs must not hold each event for the
// runner's two minutes: a short timeout, and a failure remembered for a while (both texts come from
// the same command). Guarded by osTextLock.
int factTimeoutMs = 10000;
int factRetrySeconds = 300;
bool factFailed = false;
std::chrono::steady_clock::time_point factFailedAt;

void rememberFactFailure() {
  factFailed = true;
  factFailedAt = std::chrono::steady_clock::now();
}

// One version fact: the command's output filtered, cached once it gave a value.
std::string readVersionFact(std::string& cache, const char* key, const char* errorText, int line) {
  std::lock_guard<std::mutex> guard(osTextLock);
  if (!cache.empty()) return cache;
  if (factFailed &&
      std::chrono::steady_clock::now() - factFailedAt < std::chrono::seconds(factRetrySeconds))
    return cache;
  factFailed = false;
  kivcmd::Options options;
  options.timeoutMs = factTimeoutMs;
  auto result = kivcmd::runCommand({"localcli", "system", "version", "get"}, options);
  if (!result.started || result.timedOut || !result.exited) {
    Logger::getInstance()->error(errorText, kTag, line);
    KIV_LOG_ERROR(kTag, "localcli system version get: %s", kivcmd::describe(result).c_str());
    rememberFactFailure();
    return cache;
  }
  if (result.exitCode != 0) {
    // Real hosts print well-formed fields beside an error; only those are taken, never the error.
    KIV_LOG_WARNING(kTag, "localcli system version get: %s; its well-formed fields are used.",
                    kivcmd::describe(result).c_str());
    const std::string value = kivUtils::hostFactFromVersionOutput(result.output, key, true);
    if (value.empty()) {
      Logger::getInstance()->error(errorText, kTag, line);
      rememberFactFailure();
    }
    cache = value;
    return cache;
  }
  // No matching line gives the empty text, which leaves the cache empty for the next call to retry.
  cache = kivUtils::hostFactFromVersionOutput(result.output, key);
  return cache;
}

bool containsIgnoreCase(const std::string& line, const std::string& key) {
  if (key.size() > line.size()) return false;
  for (std::size_t i = 0; i + key.size() <= line.size(); ++i) {
    std::size_t j = 0;
    while (j < key.size() &&
           std::tolower(static_cast<unsigned char>(line[i + j])) ==
               std::tolower(static_cast<unsigned char>(key[j])))
      ++j;
    if (j == key.size()) return true;
  }
  return false;
}

}  // namespace

void kivUtils::setInterfaceListSource(InterfaceListGet get, InterfaceListFree release) {
  interfaceListGet = get != nullptr ? get : ::getifaddrs;
  interfaceListFree = release != nullptr ? release : ::freeifaddrs;
}

int kivUtils::getOSType(int* osType) {
  if (osType != nullptr) *osType = 104;
  return 1;
}

std::string kivUtils::readHostName() {
  struct utsname u;
  if (::uname(&u) != 0) {
    int err = errno;
    kivlog::write(kivlog::Level::Error, kTag, 2462, "uname failed with error = %d", err);
    return " ";
  }
  return u.nodename;
}

std::string kivUtils::readHostOSDescription() {
  struct utsname u;
  if (::uname(&u) != 0) {
    int err = errno;
    kivlog::write(kivlog::Level::Error, kTag, 2473, "uname failed with error = %d", err);
    return " ";
  }
  return std::string(u.sysname) + " " + u.nodename + " " + u.release + " " + u.version + " " +
         u.machine;
}

void kivUtils::setHostFactTiming(int timeoutMs, int retryAfterSeconds) {
  std::lock_guard<std::mutex> guard(osTextLock);
  factTimeoutMs = timeoutMs > 0 ? timeoutMs : 10000;
  factRetrySeconds = retryAfterSeconds >= 0 ? retryAfterSeconds : 300;
  factFailed = false;
}

bool kivUtils::isFieldLine(const std::string& line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i == 0 || i >= line.size() || !std::isalpha(static_cast<unsigned char>(line[i]))) return false;
  const std::size_t colon = line.find(':', i);
  if (colon == std::string::npos) return false;
  for (std::size_t j = i; j < colon; ++j) {
    const unsigned char c = static_cast<unsigned char>(line[j]);
    if (!std::isalnum(c) && c != ' ' && c != '-' && c != '_' && c != '/') return false;
  }
  return colon + 1 == line.size() || line[colon + 1] == ' ' || line[colon + 1] == '\r';
}

std::string kivUtils::hostFactFromVersionOutput(const std::string& output, const std::string& key,
                                                bool fieldLinesOnly) {
  // The lines that "grep -i KEY" would select, each with its newline, joined.
  std::string joined;
  std::size_t pos = 0;
  while (pos < output.size()) {
    std::size_t nl = output.find('\n', pos);
    std::string line = output.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? output.size() : nl + 1;
    if (fieldLinesOnly && !isFieldLine(line)) continue;
    if (containsIgnoreCase(line, key)) joined += line + "\n";
  }
  std::string compact;
  for (char c : joined)
    if (!std::isspace(static_cast<unsigned char>(c))) compact += c;
  std::size_t colon = compact.find(':');
  return colon == std::string::npos ? compact : compact.substr(colon + 1);
}

std::string kivUtils::readHostOSVersion() {
  return readVersionFact(OSVersion, "Version:", "Error occurred in identifying OS version.", 327);
}

std::string kivUtils::readHostOSName() {
  return readVersionFact(OSName, "Product", "Error occurred in identifying OS Name.", 397);
}

bool kivUtils::is_ipv4_address(const std::string& text) {
  struct in_addr addr;
  return ::inet_pton(AF_INET, text.c_str(), &addr) == 1 && text != "0.0.0.0";
}

std::vector<std::string> kivUtils::getIPAddresses() {
  std::vector<std::string> list;
  struct ifaddrs* head = nullptr;
  if (interfaceListGet(&head) == 0 && head != nullptr) {
    std::unique_ptr<struct ifaddrs, InterfaceListFree> owner(head, interfaceListFree);
    for (const struct ifaddrs* ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
      if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
      char text[16] = {0};
      const auto* sin = reinterpret_cast<const struct sockaddr_in*>(ifa->ifa_addr);
      if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) continue;
      const char* name = ifa->ifa_name != nullptr ? ifa->ifa_name : "";
      kivlog::write(kivlog::Level::Debug, kTag, 874, "%s IP Address %s\n", name, text);
      if (std::strcmp(name, "lo") == 0 || std::strcmp(text, kLoopbackText) == 0) continue;
      list.emplace_back(text);
    }
  }
  std::lock_guard<std::mutex> guard(mutex_lock);
  bool stillPresent = false;
  if (!auxIPv4Address.empty())
    for (const auto& a : list)
      if (a == auxIPv4Address) stillPresent = true;
  if (!stillPresent) auxIPv4Address = list.empty() ? kLoopbackText : list.front();
  return list;
}

int kivUtils::setPrimaryIPAddress(std::vector<std::string> addresses) {
  std::lock_guard<std::mutex> guard(mutex_lock);
  primaryIPv4Address = addresses.empty() ? kLoopbackText : addresses.front();
  return 1;
}

std::vector<std::string> kivUtils::updateAndFetchIPAddresses() {
  std::vector<std::string> list = getIPAddresses();
  setPrimaryIPAddress(list);
  return list;
}

std::string kivUtils::getPrimaryIPAddress() {
  std::string result;
  {
    std::lock_guard<std::mutex> guard(mutex_lock);
    if (!primaryIPv4Address.empty()) {
      result = primaryIPv4Address;
    } else if (!auxIPv4Address.empty()) {
      primaryIPv4Address = auxIPv4Address;
      result = primaryIPv4Address;
    }
  }
  if (result.empty()) {
    Logger::getInstance()->debug("Get aux IPv4 address populated", kTag, 671);
    getIPAddresses();  // sets the auxiliary address, never to an empty text
    std::lock_guard<std::mutex> guard(mutex_lock);
    result = auxIPv4Address;
    primaryIPv4Address = result;
  }
  if (debugOn()) {
    std::string primary, aux;
    {
      std::lock_guard<std::mutex> guard(mutex_lock);
      primary = primaryIPv4Address;
      aux = auxIPv4Address;
    }
    kivlog::write(kivlog::Level::Debug, kTag, 686,
                  "primaryIPv4Address= %s auxIPv4Address=%s tempIP=%s", primary.c_str(), aux.c_str(),
                  result.c_str());
  }
  return result;
}
