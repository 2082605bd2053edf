/*
 * Forwards three printf-style calls to kivlog::vwrite, differing only in the level they pass; tag,
 * line and format go through unchanged, and each va_list is ended before its function returns, as
 * the language requires.
 */
#include "kivPhysLocLog.h"

#include <cstdarg>

#include "kivLogFormat.h"

namespace kivphysloc {

void logError(const char* tag, int line, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  kivlog::vwrite(kivlog::Level::Error, tag, line, fmt, args);
  va_end(args);
}

void logWarning(const char* tag, int line, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  kivlog::vwrite(kivlog::Level::Warning, tag, line, fmt, args);
  va_end(args);
}

void logDebug(const char* tag, int line, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  kivlog::vwrite(kivlog::Level::Debug, tag, line, fmt, args);
  va_end(args);
}

}  // namespace kivphysloc
