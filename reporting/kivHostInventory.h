/*
 * Holds host facts as nested values: kivHostOSInfo owns a memory summary and an address list and
 * forwards its combined setters to them, while kivCollectionInfo stands alone. Setters store what
 * they get without checks, and getters return copies, except those for the two nested records,
 * which return references. Nothing here locks, so a record shared between threads needs a lock
 * outside.
 */
#pragma once
// Plain value records of one snapshot of the host's facts, between the host manager's gathering and
// its writing of the host inventory element. Copies share nothing.
#include <string>
#include <utility>
#include <vector>

class kivHostIPv4Addresses {
 public:
  // Replaces the whole list, so an empty vector clears it; order and duplicates are kept.
  void setIPv4Address(const std::vector<std::string>& addresses) { ipv4Addresses = addresses; }
  // Returns a new copy on each call, so keep one result to iterate over: begin() and end() from
  // two calls belong to different vectors.
  std::vector<std::string> getIPv4Address() const { return ipv4Addresses; }

 private:
  std::vector<std::string> ipv4Addresses;
};

class kivHostMemorySummary {
 public:
  // No conversion happens here: a caller holding 17179869184 bytes has to pass 16.0 to match the
  // unit in the name.
  void setTotalSystemMemGiB(double value) { totalSystemMemGiB = value; }
  double getTotalSystemMemGiB() const { return totalSystemMemGiB; }
  void setTotalFreeSystemMemGiB(double value) { totalFreeSystemMemGiB = value; }
  double getTotalFreeSystemMemoryGiB() const { return totalFreeSystemMemGiB; }

 private:
  double totalSystemMemGiB = 0;
  double totalFreeSystemMemGiB = 0;
};

class kivHostOSInfo {
 public:
  void setHostName(std::string value) { hostName = std::move(value); }
  std::string getHostName() const { return hostName; }
  void setOSName(std::string value) { osName = std::move(value); }
  std::string getOSName() const { return osName; }
  void setOSVersion(std::string value) { osVersion = std::move(value); }
  std::string getOSVersion() const { return osVersion; }
  void setOSDescription(std::string value) { osDescription = std::move(value); }
  std::string getOSDescription() const { return osDescription; }
  void setOSType(int value) { osType = value; }
  int getOSType() const { return osType; }
  // The fields below belong to the record's interface; nothing fills them on ESXi.
  void setCrashKernelMemBytes(long value) { crashKernelMemBytes = value; }
  long getCrashKernelMemBytes() const { return crashKernelMemBytes; }
  void setKernelCmdLine(std::string value) { kernelCmdLine = std::move(value); }
  std::string getKernelCmdLine() const { return kernelCmdLine; }
  void setCrashKernelCmd(std::string value) { crashKernelCmd = std::move(value); }
  std::string getCrashKernelCmd() const { return crashKernelCmd; }
  // Kept as text rather than a bool, like the two kdump service fields below, so a state that was
  // not set reads as an empty string.
  void setCrashkernelLoaded(std::string value) { crashkernelLoaded = std::move(value); }
  std::string getCrashkernelLoaded() const { return crashkernelLoaded; }
  void setKDumpSvcsEnabled(std::string value) { kdumpSvcsEnabled = std::move(value); }
  std::string getKDumpSvcsEnabled() const { return kdumpSvcsEnabled; }
  void setKDumpSvcsStatus(std::string value) { kdumpSvcsStatus = std::move(value); }
  std::string getKDumpSvcsStatus() const { return kdumpSvcsStatus; }
  void setListOfSoftwaresInstalled(std::string value) { softwaresInstalled = std::move(value); }
  std::string getListOfSoftwaresInstalled() const { return softwaresInstalled; }
  void setKivSwVersion(std::string value) { kivSwVersion = std::move(value); }
  std::string getKivSwVersion() const { return kivSwVersion; }
  void setTelemetrySchemaVersion(std::string value) { telemetrySchemaVersion = std::move(value); }
  std::string getTelemetrySchemaVersion() const { return telemetrySchemaVersion; }

  // Both arguments are doubles, so a swapped call still compiles: (64, 20) stores 64 as total and
  // 20 as free.
  void setOSMemorySummary(double total, double free) {
    memorySummary.setTotalSystemMemGiB(total);
    memorySummary.setTotalFreeSystemMemGiB(free);
  }
  // Writes through this reference change the record itself, and it must not be used after the
  // record is gone.
  kivHostMemorySummary& getOSMemorySummary() { return memorySummary; }
  const kivHostMemorySummary& getOSMemorySummary() const { return memorySummary; }
  void setIPv4Addresses(const std::vector<std::string>& addresses) {
    ipv4Addresses.setIPv4Address(addresses);
  }
  // Gives the wrapper, not the strings; getIPv4Addresses().getIPv4Address() reaches the list.
  kivHostIPv4Addresses& getIPv4Addresses() { return ipv4Addresses; }
  const kivHostIPv4Addresses& getIPv4Addresses() const { return ipv4Addresses; }

 private:
  std::string hostName;
  std::string osName;
  std::string osVersion;
  std::string osDescription;
  // The numbers need their initialisers, since no constructor sets them; the strings start empty
  // by themselves.
  int osType = 0;
  long crashKernelMemBytes = 0;
  std::string kernelCmdLine;
  std::string crashKernelCmd;
  std::string crashkernelLoaded;
  std::string kdumpSvcsEnabled;
  std::string kdumpSvcsStatus;
  std::string softwaresInstalled;
  std::string kivSwVersion;
  std::string telemetrySchemaVersion;
  kivHostMemorySummary memorySummary;
  kivHostIPv4Addresses ipv4Addresses;
};

class kivCollectionInfo {
 public:
  void setCollectionType(std::string value) { collectionType = std::move(value); }
  std::string getCollectionType() const { return collectionType; }
  // Any int is stored as given; 0 is also what an unset record returns.
  void setCollectionFrequencyMin(int value) { collectionFrequencyMin = value; }
  int getCollectionFrequencyMin() const { return collectionFrequencyMin; }
  // The text is not parsed here, so its time format is up to the caller.
  void setLastCollection(std::string value) { lastCollection = std::move(value); }
  std::string getLastCollection() const { return lastCollection; }

 private:
  std::string collectionType;
  int collectionFrequencyMin = 0;
  std::string lastCollection;
};
