// Robust descriptor I/O: unbuffered block transfer and the rio_buffer.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sysutil.h"

namespace {

// Reads n bytes into buf through read_some, which hands out 1 to `left` bytes,
// 0 at end of file or -1 on failure; only end of file stops it short.
template <typename ReadSome>
ssize_t read_whole_block(void *buf, size_t n, ReadSome read_some) {
    size_t left = n;
    char *position = static_cast<char *>(buf);
    while (left > 0) {
        const ssize_t got = read_some(position, left);
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            break;
        }
        left -= static_cast<size_t>(got);
        position += got;
    }
    return static_cast<ssize_t>(n - left);
}

}  // namespace

ssize_t rio_readn(int fd, void *buf, size_t n) {
    return read_whole_block(buf, n, [fd](char *position, size_t left) {
        ssize_t got;
        do {
            got = read(fd, position, left);
        } while (got < 0 && errno == EINTR);
        return got;
    });
}

ssize_t rio_writen(int fd, const void *buf, size_t n) {
    size_t left = n;
    const char *position = static_cast<const char *>(buf);
    while (left > 0) {
        const ssize_t put = write(fd, position, left);
        if (put <= 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        left -= static_cast<size_t>(put);
        position += put;
    }
    return static_cast<ssize_t>(n);
}

void rio_attach(rio_buffer *rb, int fd) {
    rb->fd = fd;
    rb->unread_count = 0;
    rb->next_byte = rb->bytes;
}

namespace {

// The only reader of the descriptor for the buffered routines. Hands out
// 1 to n bytes, refilling with one read() when the buffer is empty; 0 at end
// of file, -1 on failure. Neither end of file nor a failure is remembered:
// the count is left at 0 or below, so the next call reads again.
ssize_t rio_buffered_read(rio_buffer *rb, char *dest, size_t n) {
    while (rb->unread_count <= 0) {
        rb->unread_count = static_cast<int>(read(rb->fd, rb->bytes, sizeof rb->bytes));
        if (rb->unread_count < 0) {
            if (errno != EINTR) {
                return -1;
            }
        } else if (rb->unread_count == 0) {
            return 0;
        } else {
            rb->next_byte = rb->bytes;
        }
    }
    const size_t available = static_cast<size_t>(rb->unread_count);
    const size_t k = n < available ? n : available;
    std::memcpy(dest, rb->next_byte, k);
    rb->next_byte += k;
    rb->unread_count -= static_cast<int>(k);
    return static_cast<ssize_t>(k);
}

}  // namespace

ssize_t rio_readnb(rio_buffer *rb, void *buf, size_t n) {
    return read_whole_block(buf, n, [rb](char *position, size_t left) {
        return rio_buffered_read(rb, position, left);
    });
}

ssize_t rio_readlineb(rio_buffer *rb, void *buf, size_t maxlen) {
    char *position = static_cast<char *>(buf);
    size_t count = 1;
    while (count < maxlen) {
        char c;
        const ssize_t got = rio_buffered_read(rb, &c, 1);
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            if (count == 1) {
                return 0;  // end of file before any character: buf untouched
            }
            break;
        }
        *position++ = c;
        ++count;
        if (c == '\n') {
            break;
        }
    }
    *position = '\0';
    return static_cast<ssize_t>(count - 1);
}

ssize_t Rio_readn(int fd, void *buf, size_t n) {
    const ssize_t result = rio_readn(fd, buf, n);
    if (result < 0) {
        errno_error("Rio_readn error");
    }
    return result;
}

void Rio_writen(int fd, const void *buf, size_t n) {
    if (rio_writen(fd, buf, n) != static_cast<ssize_t>(n)) {
        errno_error("Rio_writen error");
    }
}

void Rio_attach(rio_buffer *rb, int fd) { rio_attach(rb, fd); }

ssize_t Rio_readnb(rio_buffer *rb, void *buf, size_t n) {
    const ssize_t result = rio_readnb(rb, buf, n);
    if (result < 0) {
        errno_error("Rio_readnb error");
    }
    return result;
}

ssize_t Rio_readlineb(rio_buffer *rb, void *buf, size_t maxlen) {
    const ssize_t result = rio_readlineb(rb, buf, maxlen);
    if (result < 0) {
        errno_error("Rio_readlineb error");
    }
    return result;
}
