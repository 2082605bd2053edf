#pragma once
// printf-style front end to the process-wide logger, for the library, the daemon and the client: a
// text is formatted (into the logger's 4096-byte message size, longer text cut) only when the logger
// would write it, so the idle paths of the service threads cost no formatting.
#include <cstdarg>

namespace kivlog {

enum class Level { Error, Warning, Info, Debug };

// True when a line of this level would be written.
bool enabled(Level level);

void write(Level level, const char* tag, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// The same for a unit's own wrapper (one that logs fixed line numbers, say), which hands on its
// arguments.
void vwrite(Level level, const char* tag, int line, const char* format, va_list args)
    __attribute__((format(printf, 4, 0)));

}  // namespace kivlog

#define KIV_LOG_ERROR(tag, ...) ::kivlog::write(::kivlog::Level::Error, tag, __LINE__, __VA_ARGS__)
#define KIV_LOG_WARNING(tag, ...) ::kivlog::write(::kivlog::Level::Warning, tag, __LINE__, __VA_ARGS__)
#define KIV_LOG_INFO(tag, ...) ::kivlog::write(::kivlog::Level::Info, tag, __LINE__, __VA_ARGS__)
#define KIV_LOG_DEBUG(tag, ...) ::kivlog::write(::kivlog::Level::Debug, tag, __LINE__, __VA_ARGS__)
