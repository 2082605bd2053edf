#pragma once
// Resource identifiers and their names: the one table of them. Types 0 to 6 are the resource types
// of the resource managers and of the configuration's per-resource keys (only 0 to 3 can be
// enabled); 100 to 105 are telemetry kinds that nothing in this system produces. The names of 0
// to 6 are the member names of CacheRefreshInSeconds, those of 0 to 3 the entries EnableResources
// accepts and the names the job manager, the test-event dispatch and the inventory document use.

enum MODULE_NAME : int {
  FIBRE_CHANNEL_DEVICES = 0,
  HOST_OS_INFO = 1,
  STORAGE_CONTROLLERS = 2,
  ETHERNET_DEVICES = 3,
  NVME_CONTROLLERS = 4,
  GPU_DEVICES = 5,
  INFINIBAND_DEVICES = 6,
  PROCESSOR_TELEMETRY = 100,
  MEMORY_TELEMETRY = 101,
  NETWORK_TELEMETRY = 102,
  STORAGE_TELEMETRY = 103,
  FILE_SERVICE_TELEMETRY = 104,
  NUMASTAT_TELEMETRY = 105,
};

struct kivModuleNameRow {
  MODULE_NAME type;
  const char* name;
};

// Constant data, so usable from any static initialiser whatever the order of the units.
inline constexpr kivModuleNameRow kivModuleNameTable[] = {
    {FIBRE_CHANNEL_DEVICES, "FibreChannelDevices"},
    {HOST_OS_INFO, "HostOSInfo"},
    {STORAGE_CONTROLLERS, "StorageControllers"},
    {ETHERNET_DEVICES, "EthernetDevices"},
    {NVME_CONTROLLERS, "NVMeControllers"},
    {GPU_DEVICES, "GPUDevices"},
    {INFINIBAND_DEVICES, "InfiniBandDevices"},
    {PROCESSOR_TELEMETRY, "ProcessorTelemetry"},
    {MEMORY_TELEMETRY, "MemoryTelemetry"},
    {NETWORK_TELEMETRY, "NetworkTelemetry"},
    {STORAGE_TELEMETRY, "StorageTelemetry"},
    {FILE_SERVICE_TELEMETRY, "FileServiceTelemetry"},
    {NUMASTAT_TELEMETRY, "NumastatTelemetry"},
};

// The name of a resource type or telemetry kind; null for a value outside the table.
constexpr const char* kivModuleName(int type) {
  for (const kivModuleNameRow& row : kivModuleNameTable)
    if (row.type == type) return row.name;
  return nullptr;
}
