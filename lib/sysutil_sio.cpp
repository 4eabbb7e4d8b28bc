// Signal-safe output: nothing here touches the stdio streams or the heap, and
// the only system services used are write() on descriptor 1 and _exit().
#include <unistd.h>

#include "sysutil.h"

size_t sio_length(const char s[]) {
    size_t length = 0;
    while (s[length] != '\0') {
        ++length;
    }
    return length;
}

void sio_flip(char s[]) {
    size_t length = sio_length(s);
    if (length < 2) {
        return;
    }
    for (size_t i = 0, j = length - 1; i < j; ++i, --j) {
        const char c = s[i];
        s[i] = s[j];
        s[j] = c;
    }
}

void sio_format_long(long v, char s[], int base) {
    // The magnitude is taken in unsigned arithmetic so that the most negative
    // value, which has no positive counterpart, is covered too.
    const bool negative = v < 0;
    unsigned long magnitude =
        negative ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    const unsigned long radix = static_cast<unsigned long>(base);
    size_t i = 0;
    do {
        const unsigned long digit = magnitude % radix;
        s[i++] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + (digit - 10));
        magnitude /= radix;
    } while (magnitude > 0);
    if (negative) {
        s[i++] = '-';
    }
    s[i] = '\0';
    sio_flip(s);
}

ssize_t sio_puts(const char s[]) { return write(STDOUT_FILENO, s, sio_length(s)); }

ssize_t sio_putl(long v) {
    char text[21];  // sign, 19 digits, NUL
    sio_format_long(v, text, 10);
    return sio_puts(text);
}

void sio_fatal(const char s[]) {
    (void)sio_puts(s);
    _exit(1);
}

ssize_t Sio_puts(const char s[]) {
    const ssize_t result = sio_puts(s);
    if (result < 0) {
        sio_fatal("Sio_puts error");
    }
    return result;
}

ssize_t Sio_putl(long v) {
    const ssize_t result = sio_putl(v);
    if (result < 0) {
        sio_fatal("Sio_putl error");
    }
    return result;
}

void Sio_fatal(const char s[]) { sio_fatal(s); }
