#pragma once
// Log helpers of the physical-location code: a text is formatted (into a 4096-byte buffer, longer
// text cut) only when the logger's level admits it.
namespace kivphysloc {

void logError(const char* tag, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void logWarning(const char* tag, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void logDebug(const char* tag, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace kivphysloc
