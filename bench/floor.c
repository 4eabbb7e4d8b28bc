/* The least a fetch can cost: the same four round trips as fetch_datum (LOGIN, GET, TOP, BYE)
 * and the value on standard output, with nothing but system calls. No C library, no start-up
 * code but _start, no library of ours; statically linked. Linux x86-64 only.
 *
 * Usage: floor <IPv4 address> <port> <username> <table> <key>
 * Exit status 0 after the BYE reply, 1 on any failure (one line on standard error). */

#include <stddef.h>

enum {
    SYS_read = 0,
    SYS_write = 1,
    SYS_close = 3,
    SYS_socket = 41,
    SYS_connect = 42,
    SYS_exit_group = 231
};
enum { LINE_MAX_BYTES = 1024, BUFFER_BYTES = 8192 };

static long raw_syscall3(long number, long a, long b, long c) {
    long result;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a), "S"(b), "d"(c)
                     : "rcx", "r11", "memory");
    return result;
}

static __attribute__((noreturn)) void raw_exit(int status) {
    raw_syscall3(SYS_exit_group, status, 0, 0);
    for (;;) {
    }
}

static size_t text_length(const char *s) {
    size_t n = 0;
    while (s[n] != '\0') {
        ++n;
    }
    return n;
}

static int write_all(int fd, const char *bytes, size_t length) {
    while (length > 0) {
        long written = raw_syscall3(SYS_write, fd, (long)bytes, (long)length);
        if (written == -4) { /* EINTR */
            continue;
        }
        if (written <= 0) {
            return -1;
        }
        bytes += written;
        length -= (size_t)written;
    }
    return 0;
}

static __attribute__((noreturn)) void fail(const char *what) {
    write_all(2, "floor: ", 7);
    write_all(2, what, text_length(what));
    write_all(2, "\n", 1);
    raw_exit(1);
}

/* Parses a decimal number up to `limit`; returns -1 unless the whole text is one. */
static long parse_number(const char *s, size_t length, long limit) {
    long value = 0;
    if (length == 0) {
        return -1;
    }
    for (size_t i = 0; i < length; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return -1;
        }
        value = value * 10 + (s[i] - '0');
        if (value > limit) {
            return -1;
        }
    }
    return value;
}

/* Dotted IPv4 text to the address in network byte order, or fails. */
static unsigned parse_ipv4(const char *s) {
    unsigned address = 0;
    int parts = 0;
    const char *start = s;
    for (;; ++s) {
        if (*s == '.' || *s == '\0') {
            long part = parse_number(start, (size_t)(s - start), 255);
            if (part < 0 || parts == 4) {
                fail("address must be dotted IPv4");
            }
            address |= (unsigned)part << (8 * parts++);
            if (*s == '\0') {
                break;
            }
            start = s + 1;
        }
    }
    if (parts != 4) {
        fail("address must be dotted IPv4");
    }
    return address;
}

struct sockaddr_in4 {
    unsigned short family;
    unsigned short port;
    unsigned address;
    unsigned char zero[8];
};

static char s_buffer[BUFFER_BYTES];
static size_t s_start;
static size_t s_end;

/* Reads one reply line into `line` (newline dropped, NUL added); returns its length. */
static size_t read_line(int fd, char *line) {
    size_t n = 0;
    for (;;) {
        if (s_start == s_end) {
            long got = raw_syscall3(SYS_read, fd, (long)s_buffer, BUFFER_BYTES);
            if (got == -4) {
                continue;
            }
            if (got <= 0) {
                fail("failed to read response");
            }
            s_start = 0;
            s_end = (size_t)got;
        }
        char c = s_buffer[s_start++];
        if (c == '\n') {
            line[n] = '\0';
            return n;
        }
        if (n == LINE_MAX_BYTES - 1) {
            fail("response too long");
        }
        line[n++] = c;
    }
}

/* Appends the NUL-terminated words to `out` separated by spaces, then a newline. */
static size_t build_line(char *out, const char *keyword, const char *a, const char *b) {
    const char *words[3] = {keyword, a, b};
    size_t n = 0;
    for (int w = 0; w < 3 && words[w] != NULL; ++w) {
        size_t length = text_length(words[w]);
        if (n + length + 2 > LINE_MAX_BYTES) {
            fail("request too long");
        }
        if (w > 0) {
            out[n++] = ' ';
        }
        for (size_t i = 0; i < length; ++i) {
            out[n++] = words[w][i];
        }
    }
    out[n++] = '\n';
    return n;
}

/* One request and its reply: exactly `expected`, or, when it ends in a space, `expected` and a
 * non-empty rest. Returns the reply's length. */
static size_t exchange(int fd, const char *keyword, const char *a, const char *b, char *reply,
                       const char *expected) {
    char request[LINE_MAX_BYTES];
    size_t length = build_line(request, keyword, a, b);
    if (write_all(fd, request, length) != 0) {
        fail("failed to send request");
    }
    size_t reply_length = read_line(fd, reply);
    size_t expected_length = text_length(expected);
    for (size_t i = 0; i < expected_length; ++i) {
        if (reply[i] != expected[i]) {
            fail(reply);
        }
    }
    int has_argument = expected[expected_length - 1] == ' ';
    if (has_argument ? reply_length <= expected_length : reply_length != expected_length) {
        fail(reply);
    }
    return reply_length;
}

static int floor_main(int argc, char **argv) {
    if (argc != 6) {
        fail("usage: floor <IPv4 address> <port> <username> <table> <key>");
    }
    long port = parse_number(argv[2], text_length(argv[2]), 65535);
    if (port <= 0) {
        fail("port must be a number from 1 to 65535");
    }
    struct sockaddr_in4 address = {
        2 /* AF_INET */, (unsigned short)((port >> 8) | (port << 8)), parse_ipv4(argv[1]), {0}};
    int fd = (int)raw_syscall3(SYS_socket, 2 /* AF_INET */, 1 /* SOCK_STREAM */, 0);
    if (fd < 0 || raw_syscall3(SYS_connect, fd, (long)&address, sizeof address) != 0) {
        fail("could not connect to server");
    }

    char reply[LINE_MAX_BYTES];
    char value[LINE_MAX_BYTES];
    exchange(fd, "LOGIN", argv[3], NULL, reply, "OK");
    exchange(fd, "GET", argv[4], argv[5], reply, "OK");
    size_t length = exchange(fd, "TOP", NULL, NULL, value, "DATA ");
    exchange(fd, "BYE", NULL, NULL, reply, "OK");
    raw_syscall3(SYS_close, fd, 0, 0);

    value[length] = '\n';
    if (write_all(1, value + 5, length - 4) != 0) {
        return 1;
    }
    return 0;
}

/* The kernel enters here with argc at the stack pointer and argv just above it. */
__attribute__((used, noreturn)) void floor_start(long *stack);
__attribute__((used, noreturn)) void floor_start(long *stack) {
    raw_exit(floor_main((int)stack[0], (char **)(stack + 1)));
}

__asm__(
    ".globl _start\n"
    "_start:\n"
    "  xorl %ebp, %ebp\n"
    "  movq %rsp, %rdi\n"
    "  andq $-16, %rsp\n"
    "  call floor_start\n");
