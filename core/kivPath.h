#pragma once
// The one place where the system's fixed absolute paths are named and where the scratch root is put
// in front of them. With KIV_ROOT unset or empty every path is exactly the system's own; tests and the
// demo set it to run the whole system inside one directory. It is read from the environment on every
// call (not cached) because static initialisers ask for paths while libkiv is being loaded.
#include <string>

namespace kivpath {

// Fixed paths of the system, as the host knows them.
constexpr const char* kInstallDir = "/opt/orxkiv";
// Prefix of the start/stop record's name (a file-name prefix, not a directory).
constexpr const char* kStartupFile = "/opt/orxkiv/vital/orx";
constexpr const char* kIpmiDevice = "/dev/ipmi0";
constexpr const char* kSmbiosDevice = "/vmfs/devices/char/mem/smbios";
constexpr const char* kRequestPipe = "/var/run/orxkiv";
constexpr const char* kClientPipePrefix = "/var/run/orxkivcli";
constexpr const char* kVimCmd = "/bin/vim-cmd";
constexpr const char* kVmkSummaryLog = "/var/log/vmksummary.log";
constexpr const char* kBackupLogDir = "/scratch/log/orxkiv/backup_log";
constexpr const char* kMdadm = "/usr/sbin/mdadm";
constexpr const char* kMdadmSbin = "/sbin/mdadm";  // where mdadm is looked for second
constexpr const char* kProcDevices = "/proc/devices";
constexpr const char* kProcUptime = "/proc/uptime";
constexpr const char* kSysClassNet = "/sys/class/net";
// The list of vendor HBA API libraries the Fibre Channel manager loads.
constexpr const char* kHbaConf = "/opt/orxkiv/data/hba.conf";

// The scratch root (value of KIV_ROOT), empty in production.
std::string root();

// `absolute` with the scratch root in front. A relative path is returned unchanged.
std::string rooted(const std::string& absolute);

}  // namespace kivpath
