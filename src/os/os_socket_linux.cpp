/*
 * Moves bytes, and at most one descriptor, across a socket in a single sendmsg or recvmsg call.
 * Both directions wrap the caller's bytes in one iovec and keep the control data in a stack buffer
 * with room for one int.
 */
#include "os/os_socket_linux.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

// The header member gives the buffer the alignment of a cmsghdr, which a plain char array would
// not guarantee.
union OsFdControl {
    struct cmsghdr header;
    char space[CMSG_SPACE(sizeof(int))];
};

ssize_t os_socket_send_fd(int sock, const void *bytes, size_t size, int fd)
{
    struct iovec part = {(void *)bytes, size};
    OsFdControl control;
    memset(&control, 0, sizeof(control));
    struct msghdr message = {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (fd >= 0) {
        message.msg_control = control.space;
        message.msg_controllen = sizeof(control.space);
        struct cmsghdr *c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    ssize_t n;
    do {
        // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE that could end the
        // process.
        n = sendmsg(sock, &message, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t os_socket_receive_fd(int sock, void *bytes, size_t size, int *fd)
{
    *fd = -1;
    struct iovec part = {bytes, size};
    OsFdControl control;
    memset(&control, 0, sizeof(control));
    struct msghdr message = {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.space;
    message.msg_controllen = sizeof(control.space);
    ssize_t n = recvmsg(sock, &message, MSG_CMSG_CLOEXEC);
    // At the end or on an error no control data is read, so `fd` stays -1.
    for (struct cmsghdr *c = n > 0 ? CMSG_FIRSTHDR(&message) : nullptr; c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int))) {
            memcpy(fd, CMSG_DATA(c), sizeof(int));
        }
    }
    return n;
}
