#include "kivPhysLocLog.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "Logger.h"

namespace kivphysloc {
namespace {

constexpr size_t kMessageSize = 4096;

std::string format(const char* fmt, va_list args) {
  char buffer[kMessageSize];
  int n = std::vsnprintf(buffer, sizeof buffer, fmt, args);
  if (n < 0) return std::string();
  return std::string(buffer);
}

}  // namespace

void logError(const char* tag, int line, const char* fmt, ...) {
  CPlusPlusLogging::Logger* logger = CPlusPlusLogging::Logger::getInstance();
  if (logger->getLoglevel() > 4) return;
  va_list args;
  va_start(args, fmt);
  std::string text = format(fmt, args);
  va_end(args);
  logger->error(text, tag, line);
}

void logWarning(const char* tag, int line, const char* fmt, ...) {
  CPlusPlusLogging::Logger* logger = CPlusPlusLogging::Logger::getInstance();
  if (logger->getLoglevel() > 3) return;
  va_list args;
  va_start(args, fmt);
  std::string text = format(fmt, args);
  va_end(args);
  logger->warning(text, tag, line);
}

void logDebug(const char* tag, int line, const char* fmt, ...) {
  CPlusPlusLogging::Logger* logger = CPlusPlusLogging::Logger::getInstance();
  if (logger->getDebugLoglevel() != 1 && logger->getLoglevel() > 1) return;
  va_list args;
  va_start(args, fmt);
  std::string text = format(fmt, args);
  va_end(args);
  logger->debug(text, tag, line);
}

}  // namespace kivphysloc
