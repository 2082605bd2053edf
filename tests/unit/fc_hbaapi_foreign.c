/* A library the HBA API loader must never load: its constructor runs as soon as it is mapped and
 * leaves $KIV_ROOT/foreign-ran behind. fc_hbaapi_test installs it where the loader's checks refuse
 * it and swaps a link to it under a name hba.conf lists. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void ranInTheLoader(void) {
  const char* root = getenv("KIV_ROOT");
  char path[4096];
  if (root == NULL || snprintf(path, sizeof path, "%s/foreign-ran", root) >= (int)sizeof path) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t written = write(fd, "ran\n", 4);
  (void)written;
  close(fd);
}
