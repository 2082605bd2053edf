/*
 * Formats printf-style messages into a stack buffer and hands them to the Logger singleton's
 * method for their level. write only packs its variable arguments for vwrite, which asks enabled
 * first and formats afterwards.
 */
#include "kivLogFormat.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "Logger.h"

namespace kivlog {

bool enabled(Level level) {
  CPlusPlusLogging::Logger* logger = CPlusPlusLogging::Logger::getInstance();
  switch (level) {
    case Level::Debug:
      // Either the separate debug setting at 1 or a general level of 1 or less lets debug lines
      // through: at level 2 with the setting at 0, Info passes and Debug does not.
      return logger->getDebugLoglevel() == 1 || logger->getLoglevel() <= 1;
    case Level::Info:
      return logger->getLoglevel() <= 2;
    case Level::Warning:
      return logger->getLoglevel() <= 3;
    case Level::Error:
      return logger->getLoglevel() <= 4;
  }
  return false;
}

void write(Level level, const char* tag, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vwrite(level, tag, line, format, args);
  va_end(args);
}

void vwrite(Level level, const char* tag, int line, const char* format, va_list args) {
  if (!enabled(level)) return;
  char buffer[4096];
  // A format the C library cannot render (a bad wide character, say) logs an empty text.
  if (vsnprintf(buffer, sizeof buffer, format, args) < 0) buffer[0] = '\0';
  CPlusPlusLogging::Logger* logger = CPlusPlusLogging::Logger::getInstance();
  switch (level) {
    case Level::Error:
      logger->error(buffer, tag, line);
      break;
    case Level::Warning:
      logger->warning(buffer, tag, line);
      break;
    case Level::Info:
      logger->info(buffer, tag, line);
      break;
    case Level::Debug:
      logger->debug(buffer, tag, line);
      break;
  }
}

}  // namespace kivlog
