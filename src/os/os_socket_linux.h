// Messages that carry a descriptor over a Unix socket (SCM_RIGHTS), for the
// program, its keeper and the build's first process. Safe after fork: no
// allocation.
#pragma once

#include <sys/types.h>

// Sends `size` bytes, with `fd` when it is not -1; the count sent or -1.
ssize_t os_socket_send_fd(int sock, const void *bytes, size_t size, int fd);
// Receives up to `size` bytes; a descriptor that came with them goes to
// `fd` (close-on-exec), else -1. The count received, 0 at the end, or -1.
ssize_t os_socket_receive_fd(int sock, void *bytes, size_t size, int *fd);
