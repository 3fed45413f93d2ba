// Shared-memory allocator interface, as the fingerprint stacks call it. Off
// Android a buffer is an anonymous memory file, so mapping its descriptor
// shares the bytes with the stand-in secure world (QSEEComAPI.h).
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// A client descriptor, or a negative errno.
int ion_open(void);
int ion_close(int fd);
// Allocates len bytes; *handle_fd receives the buffer's descriptor. 0 or a
// negative errno.
int ion_alloc_fd(int fd, size_t len, size_t align, unsigned int heap_mask, unsigned int flags, int* handle_fd);

#ifdef __cplusplus
}
#endif
