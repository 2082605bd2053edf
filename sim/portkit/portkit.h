#pragma once
// Our own stand-in for the outside string library: bounded appends that never write past `size`
// bytes of `dest` and always leave it NUL-terminated (when size > 0).
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Appends `src` to the NUL-terminated text in `dest`, a buffer of `size` bytes. Returns `dest`.
char* Str_Strcat(char* dest, size_t size, const char* src);

// As Str_Strcat, appending at most `count` characters of `src`.
char* Str_Strncat(char* dest, size_t size, const char* src, size_t count);

#ifdef __cplusplus
}
#endif
