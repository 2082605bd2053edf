/* Sends one syslog message: kivsyslogsend IDENT LEVEL MESSAGE (LEVEL a number 0-7, facility user).
 * Built fortified so that a run under LD_PRELOAD of the recorder exercises __syslog_chk. */
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: kivsyslogsend IDENT LEVEL MESSAGE\n");
    return 2;
  }
  openlog(argv[1], LOG_PID, LOG_USER);
  syslog(atoi(argv[2]), "%s", argv[3]);
  closelog();
  return 0;
}
