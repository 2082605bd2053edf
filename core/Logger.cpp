/*
 * Turns log calls into single text lines and sends each to a file or to syslog. The constructor
 * reads the configuration, settles level and destination for the main and the debug log, opens the
 * files and places links to them. From then on a level method compares its level with the
 * threshold and hands a tag to write(), which picks logIntoFile or logIntoSyslog by destination.
 * Those two build the line under the shared mutex and read the tag again to choose the file or the
 * syslog priority. isFileExceeded swaps a grown log for a fresh one under the same path.
 */
#include "Logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kivConfig.h"
#include "kivFile.h"
#include "kivPath.h"
#include "kivUtils.h"
#include "platformCheck.h"

namespace CPlusPlusLogging {

Logger* Logger::m_Instance = nullptr;
bool Logger::enableDebug = false;
bool Logger::enableTelemetryLogging = false;

namespace {

// The words inside the tags also steer the output: logIntoFile and logIntoSyslog search them for
// DEBUG, ERROR, WARNING and INFO, so changing a tag's text can change where its line goes.
const char* const kErrorTag = "[ERROR]  ";
const char* const kWarningTag = "[WARNING]";
const char* const kInfoTag = "[INFO]   ";
const char* const kDebugTag = "[DEBUG]";
const char* const kAlwaysTag = "[INFO]";

// The logger's own set-up messages go straight to syslog: the logger is not there yet to take them.
void directSyslog(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
void directSyslog(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  openlog("kiv", 0, LOG_USER);
  vsyslog(priority, format, args);
  closelog();
  va_end(args);
}

std::string lowerCase(std::string text) {
  // tolower is undefined for negative values, which a plain char above 127 can be, hence the cast
  // to unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The whole text must match: "SysLog" counts, while "/var/log/syslog" is an ordinary file path.
bool isSyslogLocation(const std::string& location) { return lowerCase(location) == "syslog"; }

// Creates every directory of the path but its last component (the file name), mode 0700.
int createParentDirectories(const std::string& path) {
  // Starting at 1 skips a leading slash, which would give an empty prefix. "/a/b/kiv.log" creates
  // "/a", then "/a/b"; a name without a slash creates nothing and succeeds.
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  }
  return 0;
}

// Places (or replaces) a symbolic link to `target` in `linkDir`. Failures are warnings only.
int createLogLink(const std::string& target, const std::string& linkDir) {
  // A target that is missing or unreadable gets no link and counts as success, so a log must be
  // opened before it is linked.
  if (::access(target.c_str(), R_OK) != 0) return 0;
  // basename may modify its argument, so it works on a private, null-terminated copy.
  std::vector<char> copy(target.begin(), target.end());
  copy.push_back('\0');
  const char* base = ::basename(copy.data());
  if (base == nullptr) {
    directSyslog(LOG_WARNING, "basename(%s) returned NULL", target.c_str());
    return -1;
  }
  std::string link = linkDir + "/" + base;
  // When the log itself lies in linkDir, both paths are equal and the remove below would delete
  // the log instead of an old link.
  if (link == target) {
    directSyslog(LOG_WARNING,
                 "Target path(%s) matches symbolic link path(%s). Hence, symbolic link will not be "
                 "created.",
                 target.c_str(), link.c_str());
    return -1;
  }
  if (std::remove(link.c_str()) != 0 && errno != ENOENT) {
    directSyslog(LOG_WARNING, "remove(%s) completed with errno [%d]", link.c_str(), errno);
    return -1;
  }
  // EEXIST means the name was taken again after the remove; what is there now is left in place.
  if (::symlink(target.c_str(), link.c_str()) != 0 && errno != EEXIST) {
    directSyslog(LOG_WARNING, "symlink(%s, %s) completed with errno [%d]", target.c_str(),
                 link.c_str(), errno);
    return -1;
  }
  return 0;
}

// "%03d" up to 99, "%d" above, cut to four characters.
std::string lineText(int line) {
  // Four characters and the terminator: 7 gives "007", 120 gives "120", 12345 is cut to "1234".
  char buffer[5];
  std::snprintf(buffer, sizeof buffer, line <= 99 ? "%03d" : "%d", line);
  return buffer;
}

// Appends to the file, created when missing with the mode a stream would give it (0666 less the
// umask); close-on-exec.
int openLogFile(const std::string& path) {
  // O_APPEND moves each write to the current end of the file, even when another process has
  // appended meanwhile.
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

bool contains(const std::string& text, const char* what) {
  return text.find(what) != std::string::npos;
}

}  // namespace

void Logger::loggerInit() {
  if (m_Instance == nullptr) m_Instance = new Logger();
}

Logger* Logger::getInstance() {
  // m_Instance is set only once the constructor has returned, so nothing the constructor calls may
  // come back through getInstance: it would start a second construction.
  if (m_Instance == nullptr) m_Instance = new Logger();
  return m_Instance;
}

Logger::Logger() {
  kivConfig* config = kivConfig::getInstance();
  bool debugEnabled = config->getDebugLogSettings();
  m_DebugLogFile = config->getKIVDebugLogFileLocation();
  m_LogFile = config->getKIVLogFileLocation();
  std::string levelText = lowerCase(config->getKIVLoggingLevel());

  m_LogType = isSyslogLocation(m_LogFile) ? kSyslog : kFileLog;
  m_DebugLogType = isSyslogLocation(m_DebugLogFile) ? kSyslog : kFileLog;
  m_DebugLogLevel = debugEnabled ? 1 : DISABLE_LOG;

  // The first word found wins, in this order: "error,info" gives the error level. Text with none
  // of the words, or empty text, gives warning.
  if (contains(levelText, "error"))
    m_LogLevel = LOG_LEVEL_ERROR;
  else if (contains(levelText, "warning"))
    m_LogLevel = LOG_LEVEL_WARNING;
  else if (contains(levelText, "info"))
    m_LogLevel = LOG_LEVEL_INFO;
  else
    m_LogLevel = LOG_LEVEL_WARNING;

  if (m_LogType == kFileLog) {
    if (createParentDirectories(m_LogFile) != 0) {
      // errno is saved first because the calls that report it may change it.
      int err = errno;
      directSyslog(LOG_ERR, "Failed to create directory path for KIV log file [%s]: %d - %s",
                   m_LogFile.c_str(), err, std::strerror(err));
      // Ends the whole process; the parent sees the low eight bits, 246 here and 245 for the debug
      // directory below.
      std::exit(-10);
    }
    // The debug location may be "syslog" here; having no slash, it creates nothing.
    if (createParentDirectories(m_DebugLogFile) != 0) {
      int err = errno;
      directSyslog(LOG_ERR, "Failed to create directory path for KIV debug log file [%s]: %d - %s",
                   m_DebugLogFile.c_str(), err, std::strerror(err));
      std::exit(-11);
    }
    errno = 0;
    m_File.reset(openLogFile(m_LogFile));
    // Not fatal: the descriptor stays invalid and logIntoFile drops the lines meant for it.
    if (!m_File.valid()) {
      int err = errno;
      directSyslog(LOG_ERR, "Error opening KIV log file [%s]: %d - %s", m_LogFile.c_str(), err,
                   std::strerror(err));
    }
  }

  if (m_DebugLogType == kFileLog && debugEnabled) {
    errno = 0;
    m_DebugFile.reset(openLogFile(m_DebugLogFile));
    if (!m_DebugFile.valid()) {
      int err = errno;
      directSyslog(LOG_ERR, "Error opening the KIV debug log file[%s]: %d - %s",
                   m_DebugLogFile.c_str(), err, std::strerror(err));
    }
  }

  // The links come after the opens, since createLogLink passes over a file that does not exist
  // yet.
  std::string linkDir = platformCheck::getDirectoryPath() + "/tmp";
  if (m_LogType == kFileLog) createLogLink(m_LogFile, linkDir);
  if (m_DebugLogType == kFileLog) createLogLink(m_DebugLogFile, linkDir);
  createLogLink(kivpath::rooted(kivpath::kBackupLogDir), linkDir);

  pthread_mutex_init(&m_Mutex, nullptr);
}

Logger::~Logger() { pthread_mutex_destroy(&m_Mutex); }

// The mutex has default attributes and is not recursive: code holding it must not call a method
// that logs.
void Logger::lock() { pthread_mutex_lock(&m_Mutex); }
void Logger::unlock() { pthread_mutex_unlock(&m_Mutex); }

void Logger::write(const std::string& level, const std::string& message, const std::string& tag,
                   int line, int destination) {
  if (destination == kFileLog)
    logIntoFile(level, message, tag, line);
  else if (destination == kSyslog)
    logIntoSyslog(level, message, tag, line);
}

void Logger::error(std::string message, std::string tag, int line) {
  // Lower numbers admit more: at threshold 3 errors (4) and warnings (3) pass but info (2) does
  // not. At DISABLE_LOG (12) none of the three passes.
  if (m_LogLevel <= LOG_LEVEL_ERROR) write(kErrorTag, message, tag, line, m_LogType);
}

void Logger::warning(std::string message, std::string tag, int line) {
  if (m_LogLevel <= LOG_LEVEL_WARNING) write(kWarningTag, message, tag, line, m_LogType);
}

void Logger::info(std::string message, std::string tag, int line) {
  if (m_LogLevel <= LOG_LEVEL_INFO) write(kInfoTag, message, tag, line, m_LogType);
}

void Logger::always(std::string message, std::string tag, int line) {
  // No threshold is tested, so these lines appear even after disableLog().
  write(kAlwaysTag, message, tag, line, m_LogType);
}

void Logger::debug(std::string message, std::string tag, int line) {
  if (m_DebugLogLevel == 1) write(kDebugTag, message, tag, line, m_DebugLogType);
}

void Logger::logIntoFile(const std::string& level, const std::string& message,
                         const std::string& tag, int line) {
  lock();
  // Taken under the lock, so that the times follow the order of this process's lines in the file.
  std::string date = kivUtils().getDateTime();
  kivFd* file = nullptr;
  if (contains(level, "DEBUG"))
    file = &m_DebugFile;
  else if (contains(level, "ERROR") || contains(level, "WARNING") || contains(level, "INFO"))
    file = &m_File;
  if (file != nullptr && file->valid()) {
    std::string text;
    // Separators and newline take 6 characters and the line number at most 4, so 16 spare ones
    // avoid a second allocation.
    text.reserve(date.size() + level.size() + tag.size() + message.size() + 16);
    text.append(date).append(" ").append(level).append(" ").append(lineText(line)).append(" ");
    text.append(tag).append(": ").append(message).append("\n");
    // A failed write (disk full) loses that line only; the next one is tried again.
    kivfile::writeAll(file->get(), text);
  }
  unlock();
}

void Logger::logIntoSyslog(const std::string& level, const std::string& message,
                           const std::string& tag, int line) {
  lock();
  std::string text = level + " " + lineText(line) + " " + tag + ": " + message + "\n";
  int priority = LOG_INFO;
  if (contains(level, "ERROR"))
    priority = LOG_ERR;
  else if (contains(level, "WARNING"))
    priority = LOG_WARNING;
  else if (contains(level, "INFO"))
    priority = LOG_INFO;
  else if (contains(level, "DEBUG"))
    priority = LOG_DEBUG;
  if (!text.empty()) {
    openlog("kiv", 0, LOG_USER);
    // The text is passed as an argument, so a percent sign in a message is not read as a format.
    syslog(priority, "%s", text.c_str());
    closelog();
  }
  unlock();
}

void Logger::isFileExceeded(std::string fileName) {
  long long size = 0;
  {
    std::ifstream in(fileName, std::ios::in | std::ios::binary);
    if (!in.is_open()) return;
    in.seekg(0, std::ios::end);
    size = static_cast<long long>(in.tellg());
  }
  // 500000000 bytes is the first size that goes on. A failed tellg gives -1 and returns here too.
  if (size <= 499999999LL) return;

  std::string date = kivUtils().getDateTime();
  std::string backupDir = kivpath::rooted(kivpath::kBackupLogDir);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(backupDir.c_str()), ::closedir);
  if (!dir) {
    ::mkdir(backupDir.c_str(), 0700);
    // The constructor skips this link while the directory is missing, so it is made along with the
    // directory.
    createLogLink(backupDir, platformCheck::getDirectoryPath() + "/tmp");
  }
  dir.reset();

  size_t cut = fileName.find_last_of("/\\");
  std::string base = cut == std::string::npos ? fileName : fileName.substr(cut + 1);
  std::string backupName = backupDir + "/" + base;
  // Adds the first four characters of the date, each after an underscore: "kiv.log" and a date
  // starting "abcd" give "kiv.log_a_b_c_d". A backup of the same name is overwritten.
  for (size_t i = 0; i < 4; ++i) {
    backupName += "_";
    if (i < date.size()) backupName += date[i];
  }
  {
    std::ifstream in(fileName, std::ios::in | std::ios::binary);
    std::ofstream out(backupName, std::ios::out | std::ios::binary | std::ios::trunc);
    if (in.is_open() && out.is_open()) out << in.rdbuf();
  }

  // A name other than m_LogFile is taken for the debug log, so callers must pass one of the two
  // configured locations.
  kivFd& file = (fileName == m_LogFile) ? m_File : m_DebugFile;
  const std::string& path = (fileName == m_LogFile) ? m_LogFile : m_DebugLogFile;
  // The old descriptor would go on writing to the removed file, so the path is opened again after
  // the remove. Links in the tmp directory name the path and lead to the new file.
  file.reset();
  std::remove(path.c_str());
  file.reset(openLogFile(path));
}

}  // namespace CPlusPlusLogging
