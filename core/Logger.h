#pragma once
// The process-wide logger of the library, the daemon and the client. Main log lines (error, warning,
// info, always) go to KIVLogLocation, debug lines to DebugLogLocation when EnableDebugLog is true;
// either location is a file or "syslog" (any case). A file line is
//   <date without year> <level tag> <line, %03d below 100> <module tag>: <message>
// The configuration is read once, when the logger is created. The line mutex is the last lock taken
// anywhere: nothing else is locked while it is held, so any code may log while holding its own lock.
//
// Callers test getLoglevel()/getDebugLoglevel() before formatting costly texts: error, warning and
// info texts only when getLoglevel() admits the level, debug texts only when getDebugLoglevel() is 1.
#include <pthread.h>

#include <fstream>
#include <string>

#include "kivFd.h"

namespace CPlusPlusLogging {

enum LOG_LEVEL {
  LOG_LEVEL_INFO = 2,
  LOG_LEVEL_WARNING = 3,
  LOG_LEVEL_ERROR = 4,
  ENABLE_LOG = 6,
  DISABLE_LOG = 12,
};

class Logger {
 public:
  // Create the instance on first use (no lock: the first call comes before other threads log).
  static void loggerInit();
  static Logger* getInstance();

  void error(std::string message, std::string tag, int line);
  void warning(std::string message, std::string tag, int line);
  void info(std::string message, std::string tag, int line);
  void always(std::string message, std::string tag, int line);
  void debug(std::string message, std::string tag, int line);

  // 4 error, 3 warning, 2 info: the threshold of the main log.
  int getLoglevel() { return m_LogLevel; }
  // 1 when debug logging is on, 12 otherwise.
  int getDebugLoglevel() { return m_DebugLogLevel; }
  void updateLogLevel(LOG_LEVEL level) { m_LogLevel = level; }
  void enaleLog() { m_LogLevel = ENABLE_LOG; }
  void disableLog() { m_LogLevel = DISABLE_LOG; }
  void enableFileLogging() { m_LogType = kFileLog; }

  void lock();
  void unlock();

  void logIntoFile(const std::string& level, const std::string& message, const std::string& tag,
                   int line);
  void logIntoSyslog(const std::string& level, const std::string& message, const std::string& tag,
                     int line);

  // Copies a log file of 500 MB or more to the backup directory and starts it afresh.
  void isFileExceeded(std::string fileName);

  static bool enableDebug;
  static bool enableTelemetryLogging;

 private:
  Logger();
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void write(const std::string& level, const std::string& message, const std::string& tag, int line,
             int destination);

  static constexpr int kFileLog = 2;
  static constexpr int kSyslog = 3;

  static Logger* m_Instance;

  // The log files, opened close-on-exec: a child that a vendor library starts must not inherit
  // them. Whole lines are appended with one write each.
  kivFd m_File;
  kivFd m_DebugFile;
  kivFd m_TelemetryFile;
  std::string m_DebugLogFile;
  std::string m_LogFile;
  std::string m_TelemetryLogFile;
  pthread_mutex_t m_Mutex{};
  int m_LogLevel = LOG_LEVEL_WARNING;
  int m_DebugLogLevel = DISABLE_LOG;
  int m_LogType = kSyslog;
  int m_DebugLogType = kSyslog;
};

}  // namespace CPlusPlusLogging
