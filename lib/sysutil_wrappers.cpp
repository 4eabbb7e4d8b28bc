// Checked wrappers for process, signal, descriptor, directory, memory and
// stream calls. Each calls through once and reports a failure by the rule that
// fits the call; socket, resolver, thread and semaphore wrappers live in
// sysutil_net_wrappers.cpp.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "detail/wrapper_checks.h"
#include "sysutil.h"

using wrapper_checks::unless_negative;
using wrapper_checks::unless_null;

// Process control.

pid_t Fork() { return unless_negative(fork(), "Fork error"); }

// A successful execve() never returns, as the new program replaces this one, so the check runs
// only after a failure.
void Execve(const char *filename, char *const argv[], char *const envp[]) {
    unless_negative(execve(filename, argv, envp), "Execve error");
}

// Having no children left is a failure too (ECHILD), so a loop that reaps until none remain cannot
// end through this wrapper.
pid_t Wait(int *status) { return unless_negative(wait(status), "Wait error"); }

// With WNOHANG, 0 means that children exist but none has changed state; it is not negative, so it
// reaches the caller.
pid_t Waitpid(pid_t pid, int *status, int options) {
    return unless_negative(waitpid(pid, status, options), "Waitpid error");
}

void Kill(pid_t pid, int sig) { unless_negative(kill(pid, sig), "Kill error"); }

// pause() returns only after a handler has run, and then always with -1, so there is nothing to
// check.
void Pause() { (void)pause(); }

unsigned int Sleep(unsigned int secs) {
    // A handled signal cuts sleep() short; the remainder is slept again.
    unsigned int left = sleep(secs);
    // If a signal arrives 3 seconds into Sleep(10), sleep() returns 7 and those 7 are slept next.
    // The loop ends only at 0, so the result is always 0.
    while (left != 0) {
        left = sleep(left);
    }
    return left;
}

// alarm() cannot fail. It replaces a pending alarm and returns the seconds that one had left; 0
// cancels without setting a new one.
unsigned int Alarm(unsigned int seconds) { return alarm(seconds); }

void Setpgid(pid_t pid, pid_t pgid) { unless_negative(setpgid(pid, pgid), "Setpgid error"); }

pid_t Getpgrp() { return getpgrp(); }

// Signals.

handler_t *Signal(int signum, handler_t *handler) {
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = handler;
    // With an empty mask, only signum itself is held back while its handler runs; other signals
    // can still interrupt it.
    sigemptyset(&action.sa_mask);
    // Slow calls such as read, wait and accept resume after the handler instead of failing with
    // EINTR. sleep() is not resumed, which is why Sleep loops.
    action.sa_flags = SA_RESTART;
    unless_negative(sigaction(signum, &action, &previous), "Signal error");
    return previous.sa_handler;
}

void Sigprocmask(int how, const sigset_t *set, sigset_t *oldset) {
    unless_negative(sigprocmask(how, set, oldset), "Sigprocmask error");
}

void Sigemptyset(sigset_t *set) { unless_negative(sigemptyset(set), "Sigemptyset error"); }

void Sigfillset(sigset_t *set) { unless_negative(sigfillset(set), "Sigfillset error"); }

void Sigaddset(sigset_t *set, int signum) {
    unless_negative(sigaddset(set, signum), "Sigaddset error");
}

void Sigdelset(sigset_t *set, int signum) {
    unless_negative(sigdelset(set, signum), "Sigdelset error");
}

int Sigismember(const sigset_t *set, int signum) {
    return unless_negative(sigismember(set, signum), "Sigismember error");
}

// The mask is swapped and the wait begun in one step, so a signal blocked beforehand cannot slip
// in between. The old mask is back on return.
int Sigsuspend(const sigset_t *mask) {
    // sigsuspend() always returns -1; EINTR is its normal outcome.
    const int result = sigsuspend(mask);
    if (errno != EINTR) {
        errno_error("Sigsuspend error");
    }
    return result;
}

// Descriptors and files.

int Open(const char *pathname, int flags, mode_t mode) {
    return unless_negative(open(pathname, flags, mode), "Open error");
}

// A single read(): it may deliver fewer than count bytes, and 0 means end of file. Rio_readn keeps
// reading until the block is full.
ssize_t Read(int fd, void *buf, size_t count) {
    return unless_negative(read(fd, buf, count), "Read error");
}

// May write only part of the data, so check the result; Rio_writen loops until all is out.
ssize_t Write(int fd, const void *buf, size_t count) {
    return unless_negative(write(fd, buf, count), "Write error");
}

off_t Lseek(int fd, off_t offset, int whence) {
    return unless_negative(lseek(fd, offset, whence), "Lseek error");
}

void Close(int fd) { unless_negative(close(fd), "Close error"); }

// n is the highest descriptor plus one: 6 for descriptors 0 and 5. The sets are overwritten with
// the ready ones, so refill them before each call.
int Select(int n, fd_set *readfds, fd_set *writefds, fd_set *exceptfds, struct timeval *timeout) {
    return unless_negative(select(n, readfds, writefds, exceptfds, timeout), "Select error");
}

// If fd2 is open, it is closed first without any report.
int Dup2(int fd1, int fd2) { return unless_negative(dup2(fd1, fd2), "Dup2 error"); }

void Stat(const char *filename, struct stat *buf) {
    unless_negative(stat(filename, buf), "Stat error");
}

void Fstat(int fd, struct stat *buf) { unless_negative(fstat(fd, buf), "Fstat error"); }

// Directories and memory.

DIR *Opendir(const char *name) { return unless_null(opendir(name), "opendir error"); }

struct dirent *Readdir(DIR *dirp) {
    // readdir() returns null both at the end and on failure; only a failure
    // sets errno.
    errno = 0;
    struct dirent *entry = readdir(dirp);
    if (entry == nullptr && errno != 0) {
        errno_error("readdir error");
    }
    // Null here means the end of the directory. An entry may be overwritten by the next Readdir on
    // the same stream.
    return entry;
}

int Closedir(DIR *dirp) { return unless_negative(closedir(dirp), "closedir error"); }

void *Mmap(void *addr, size_t len, int prot, int flags, int fd, off_t offset) {
    void *mapping = mmap(addr, len, prot, flags, fd, offset);
    // mmap() signals failure with MAP_FAILED, which is not null, so unless_null would miss it.
    if (mapping == MAP_FAILED) {
        errno_error("mmap error");
    }
    return mapping;
}

void Munmap(void *start, size_t length) { unless_negative(munmap(start, length), "munmap error"); }

void *Malloc(size_t size) { return unless_null(std::malloc(size), "Malloc error"); }

// The block may move, so use only the returned pointer afterwards. Keep size above 0: realloc()
// may answer 0 with null, which counts as a failure here.
void *Realloc(void *ptr, size_t size) {
    return unless_null(std::realloc(ptr, size), "Realloc error");
}

void *Calloc(size_t nmemb, size_t size) {
    return unless_null(std::calloc(nmemb, size), "Calloc error");
}

void Free(void *ptr) { std::free(ptr); }

// Standard I/O streams.

void Fclose(FILE *fp) {
    // Closing flushes buffered output, so a write failure may first show up here.
    if (std::fclose(fp) != 0) {
        errno_error("Fclose error");
    }
}

// The stream takes over fd: Fclose closes it, so it must not be closed separately.
FILE *Fdopen(int fd, const char *type) { return unless_null(fdopen(fd, type), "Fdopen error"); }

char *Fgets(char *ptr, int n, FILE *stream) {
    char *line = std::fgets(ptr, n, stream);
    // fgets() returns null at end of file as well; only the stream's error flag tells a failure
    // apart. A null that gets past this check means end of file.
    if (line == nullptr && std::ferror(stream)) {
        message_error("Fgets error");
    }
    return line;
}

FILE *Fopen(const char *filename, const char *mode) {
    return unless_null(std::fopen(filename, mode), "Fopen error");
}

void Fputs(const char *ptr, FILE *stream) {
    if (std::fputs(ptr, stream) == EOF) {
        errno_error("Fputs error");
    }
}

size_t Fread(void *ptr, size_t size, size_t nmemb, FILE *stream) {
    const size_t items = std::fread(ptr, size, nmemb, stream);
    // The count is in whole items: with size 4 and 10 bytes left, the result is 2. A short count
    // without the error flag is end of file and goes to the caller.
    if (items < nmemb && std::ferror(stream)) {
        errno_error("Fread error");
    }
    return items;
}

void Fwrite(const void *ptr, size_t size, size_t nmemb, FILE *stream) {
    // Output has no end of file, so a short count needs no further test to be a failure.
    if (std::fwrite(ptr, size, nmemb, stream) < nmemb) {
        errno_error("Fwrite error");
    }
}
