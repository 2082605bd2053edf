/*
 * syslog recorder: stands in for the syslog daemon this build host lacks. It defines openlog, syslog,
 * vsyslog, closelog, setlogmask and glibc's fortified __syslog_chk/__vsyslog_chk, and appends one
 * line per message to a file:
 *
 *   <ident> TAB <facility>.<level> TAB <message> LF
 *
 * ident is the openlog ident (the program's short name when openlog was not called); facility and
 * level are the names of syslog.conf ("user.info", "daemon.err"; a number when unnamed); the message
 * is the formatted text with backslash, tab, newline and other control bytes escaped as \\, \t, \n
 * and \xHH, so every message is exactly one line and the original bytes can be recovered.
 *
 * The file is $KIV_SYSLOG_FILE, or $KIV_ROOT/syslog.log when that is unset; with neither set the
 * message is dropped. Both are read at every message, so a test may change them between messages.
 * Each line is one O_APPEND write, so processes sharing the file never interleave within a line.
 *
 * Use with LD_PRELOAD for child processes, or link it into a test executable ahead of libc.
 */
/* Our own definitions of the fortified names must not meet the inline wrappers of <bits/syslog.h>. */
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

static pthread_mutex_t state_lock = PTHREAD_MUTEX_INITIALIZER;
static char log_ident[256];
static int ident_set;
static int log_facility = LOG_USER;
static int log_mask = 0xff;

static const char* const level_names[8] = {"emerg",   "alert",  "crit", "err",
                                           "warning", "notice", "info", "debug"};

static const char* facility_name(int facility) {
  switch (facility) {
    case LOG_KERN: return "kern";
    case LOG_USER: return "user";
    case LOG_MAIL: return "mail";
    case LOG_DAEMON: return "daemon";
    case LOG_AUTH: return "auth";
    case LOG_SYSLOG: return "syslog";
    case LOG_LPR: return "lpr";
    case LOG_NEWS: return "news";
    case LOG_UUCP: return "uucp";
    case LOG_CRON: return "cron";
    case LOG_AUTHPRIV: return "authpriv";
    case LOG_FTP: return "ftp";
    case LOG_LOCAL0: return "local0";
    case LOG_LOCAL1: return "local1";
    case LOG_LOCAL2: return "local2";
    case LOG_LOCAL3: return "local3";
    case LOG_LOCAL4: return "local4";
    case LOG_LOCAL5: return "local5";
    case LOG_LOCAL6: return "local6";
    case LOG_LOCAL7: return "local7";
    default: return NULL;
  }
}

static int record_path(char* out, size_t size) {
  const char* file = getenv("KIV_SYSLOG_FILE");
  if (file != NULL && *file != '\0') return snprintf(out, size, "%s", file) < (int)size ? 0 : -1;
  const char* root = getenv("KIV_ROOT");
  if (root != NULL && *root != '\0')
    return snprintf(out, size, "%s/syslog.log", root) < (int)size ? 0 : -1;
  return -1;
}

/* Appends `src` to the growing line, escaped. */
static size_t escape_into(char* dst, const char* src) {
  size_t n = 0;
  for (const unsigned char* p = (const unsigned char*)src; *p != '\0'; ++p) {
    if (*p == '\\') {
      dst[n++] = '\\';
      dst[n++] = '\\';
    } else if (*p == '\n') {
      dst[n++] = '\\';
      dst[n++] = 'n';
    } else if (*p == '\t') {
      dst[n++] = '\\';
      dst[n++] = 't';
    } else if (*p < 0x20 || *p == 0x7f) {
      n += (size_t)sprintf(dst + n, "\\x%02x", *p);
    } else {
      dst[n++] = (char)*p;
    }
  }
  return n;
}

static void record(int priority, const char* format, va_list args) {
  int saved_errno = errno;
  char path[4096];
  int level = LOG_PRI(priority);

  pthread_mutex_lock(&state_lock);
  int masked = (LOG_MASK(level) & log_mask) == 0;
  int facility = (priority & LOG_FACMASK) ? (priority & LOG_FACMASK) : log_facility;
  char ident[sizeof log_ident];
  snprintf(ident, sizeof ident, "%s", ident_set ? log_ident : program_invocation_short_name);
  pthread_mutex_unlock(&state_lock);

  if (masked || record_path(path, sizeof path) != 0) {
    errno = saved_errno;
    return;
  }

  /* %m in the format is the caller's errno, as in glibc. */
  errno = saved_errno;
  char* message = NULL;
  if (vasprintf(&message, format, args) < 0) {
    errno = saved_errno;
    return;
  }

  char prio[64];
  const char* fname = facility_name(facility);
  if (fname != NULL)
    snprintf(prio, sizeof prio, "%s.%s", fname, level_names[level]);
  else
    snprintf(prio, sizeof prio, "%d.%s", facility >> 3, level_names[level]);

  size_t cap = strlen(ident) * 4 + strlen(prio) + strlen(message) * 4 + 4;
  char* line = malloc(cap);
  if (line != NULL) {
    size_t n = escape_into(line, ident);
    line[n++] = '\t';
    memcpy(line + n, prio, strlen(prio));
    n += strlen(prio);
    line[n++] = '\t';
    n += escape_into(line + n, message);
    line[n++] = '\n';
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ssize_t w = write(fd, line, n);
      (void)w;
      close(fd);
    }
    free(line);
  }
  free(message);
  errno = saved_errno;
}

void openlog(const char* ident, int option, int facility) {
  (void)option;
  pthread_mutex_lock(&state_lock);
  if (ident != NULL) {
    snprintf(log_ident, sizeof log_ident, "%s", ident);
    ident_set = 1;
  }
  if (facility != 0 && (facility & ~LOG_FACMASK) == 0) log_facility = facility;
  pthread_mutex_unlock(&state_lock);
}

void closelog(void) {
  pthread_mutex_lock(&state_lock);
  ident_set = 0;
  log_ident[0] = '\0';
  log_facility = LOG_USER;
  pthread_mutex_unlock(&state_lock);
}

int setlogmask(int mask) {
  pthread_mutex_lock(&state_lock);
  int old = log_mask;
  if (mask != 0) log_mask = mask;
  pthread_mutex_unlock(&state_lock);
  return old;
}

void vsyslog(int priority, const char* format, va_list args) { record(priority, format, args); }

void syslog(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  record(priority, format, args);
  va_end(args);
}

/* The fortified entry points that <syslog.h> maps syslog/vsyslog to under _FORTIFY_SOURCE. */
void __vsyslog_chk(int priority, int flag, const char* format, va_list args) {
  (void)flag;
  record(priority, format, args);
}

void __syslog_chk(int priority, int flag, const char* format, ...) {
  (void)flag;
  va_list args;
  va_start(args, format);
  record(priority, format, args);
  va_end(args);
}
