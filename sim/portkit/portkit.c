#include "portkit.h"

#include <string.h>

char* Str_Strncat(char* dest, size_t size, const char* src, size_t count) {
  if (dest == NULL || size == 0) return dest;
  size_t used = strnlen(dest, size);
  if (used == size) {
    /* Not terminated within its bounds: terminate it rather than run past the buffer. */
    dest[size - 1] = '\0';
    return dest;
  }
  if (src == NULL) return dest;
  size_t room = size - 1 - used;
  size_t n = strnlen(src, count);
  if (n > room) n = room;
  memcpy(dest + used, src, n);
  dest[used + n] = '\0';
  return dest;
}

char* Str_Strcat(char* dest, size_t size, const char* src) {
  return Str_Strncat(dest, size, src, (size_t)-1);
}
