// sysutil: the procedural system and network utility layer.
//
// Free functions, no classes and no exceptions, in four groups:
//   - reporters that write one diagnostic line on standard error and end the
//     process with exit status 1 through exit() (streams flushed, exit
//     handlers run);
//   - robust descriptor I/O: unbuffered block transfer and a per-descriptor
//     read buffer (rio_buffer) for blocks and text lines;
//   - connection routines that resolve a host and port and return a connected
//     or listening TCP socket;
//   - checked wrappers, named after the wrapped call with its first letter in
//     upper case, which return the call's result on success and report and end
//     the process on failure; and signal-safe output on standard output.
//
// Unchecked routines (lower-case names) never end the process: they return
// -1 with errno set (the connection routines also -2 when name resolution
// fails). Checked wrappers never return a failure; they repeat no interrupted
// call except where stated (Sleep, Sigsuspend). Nothing here keeps state, so
// every routine is as thread-safe as the call it wraps; a rio_buffer is used
// by one thread at a time. The sio_* routines may be called in signal handlers.
#pragma once

#include <dirent.h>
#include <netdb.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>

// ---------------------------------------------------------------------------
// Reporters. Each writes its line with one fprintf on stderr and ends the
// process with exit(1); none returns.

// Writes "msg: <strerror(errno)>\n"; errno is read before anything is written.
[[noreturn]] void errno_error(const char *msg);
// Writes "msg: <strerror(code)>\n"; for calls that return an error number.
[[noreturn]] void errnum_error(int code, const char *msg);
// Writes "msg: <gai_strerror(code)>\n"; for getaddrinfo/getnameinfo codes.
[[noreturn]] void gai_error(int code, const char *msg);
// Writes "msg\n"; for failures that carry no errno (stream read, bad address).
[[noreturn]] void message_error(const char *msg);
// Writes "msg\n"; for the host look-ups, which report through h_errno.
[[noreturn]] void lookup_error(const char *msg);

// ---------------------------------------------------------------------------
// Robust I/O. EINTR is never a failure here: interrupted calls are repeated.

constexpr int RIO_BUFFER_SIZE = 8192;

// Read buffer of one descriptor. Owned by the caller and used in place: it
// must not be copied or moved while attached. All reads of a buffered
// descriptor must go through its buffer.
struct rio_buffer {
    int fd;                       // descriptor read from
    int unread_count;             // bytes not yet handed out; <= 0 means empty
    char *next_byte;              // next byte to hand out, inside bytes
    char bytes[RIO_BUFFER_SIZE];  // data of the last refill
};

// Reads n bytes from fd, fewer only if end of file comes first (0 at once at
// end of file). Returns the count, or -1 with errno set; bytes stored before a
// failure are not counted.
ssize_t rio_readn(int fd, void *buf, size_t n);
// Writes all n bytes to fd, continuing short writes. Returns n, or -1 with
// errno set.
ssize_t rio_writen(int fd, const void *buf, size_t n);
// Attaches rb to fd and empties it; bytes still buffered are dropped.
void rio_attach(rio_buffer *rb, int fd);
// Reads n bytes (n <= INT_MAX) through rb, fewer only at end of file.
// Returns the count, or -1 with errno set.
ssize_t rio_readnb(rio_buffer *rb, void *buf, size_t n);
// Reads one line through rb into buf, which must hold maxlen bytes
// (1 <= maxlen <= INT_MAX): at most maxlen - 1 characters, the newline
// included, then a NUL. A longer line comes back in pieces of maxlen - 1
// characters. Returns the characters stored (NUL not counted); 0 at end of
// file before any character, leaving buf untouched (and 0 for maxlen 1, with
// only the NUL stored); -1 with errno set on failure, leaving what was stored
// so far without a NUL. End of file is not remembered: the next call reads
// the descriptor again.
ssize_t rio_readlineb(rio_buffer *rb, void *buf, size_t maxlen);

// Checked forms: report "<Name> error: <strerror(errno)>" and exit on a
// negative result (Rio_writen: on any result other than n). End of file is
// not a failure.
ssize_t Rio_readn(int fd, void *buf, size_t n);
void Rio_writen(int fd, const void *buf, size_t n);
void Rio_attach(rio_buffer *rb, int fd);
ssize_t Rio_readnb(rio_buffer *rb, void *buf, size_t n);
ssize_t Rio_readlineb(rio_buffer *rb, void *buf, size_t maxlen);

// ---------------------------------------------------------------------------
// Connection routines. The port is decimal digits alone (leading zeros
// allowed). Any other port text (a service name, a sign, white space, a
// number above 65535) fails as a resolution failure, with the resolver's text
// for EAI_SERVICE, before anything is resolved.

// Connects a TCP socket to hostname:port, trying every resolved address
// (IPv4 and IPv6) in order and closing each socket that fails. Returns the
// connected descriptor (the caller closes it); -1 when no address accepts or
// closing a failed socket fails (errno from the failing call); -2 when
// resolution fails or the port is not a number from 1 to 65535, after writing
// "getaddrinfo failed (<host>:<port>): <gai_strerror>\n" on stderr.
int open_clientfd(const char *hostname, const char *port);
// Binds a TCP socket with SO_REUSEADDR to the first bindable wildcard address
// for port and listens with backlog 1024. Returns the descriptor; -1 when
// nothing can be bound, closing fails, or listen fails; -2 when resolution
// fails or the port is not a number from 0 to 65535 (0: any free port), after
// writing "getaddrinfo failed (port <port>): <gai_strerror>\n".
int open_listenfd(const char *port);
// Checked forms: report -1 and -2 alike with errno_error and exit.
int Open_clientfd(const char *hostname, const char *port);
int Open_listenfd(const char *port);

// Makes sure descriptors 0, 1 and 2 are open, so that no descriptor opened
// later (a connection's socket) takes one of their numbers and receives what
// the program writes on standard output or error. Each closed one is opened
// on /dev/null in the direction opposite to its use (0 for writing, 1 and 2
// for reading), so reading standard input or writing standard output or
// error still fails with EBADF, as on the closed descriptor. Returns 0, or -1
// with errno set when /dev/null cannot be opened. Precondition: no other
// thread opens descriptors meanwhile.
int reserve_standard_fds();

// ---------------------------------------------------------------------------
// Checked wrappers. Unless stated, a wrapper reports a failed call with
// errno_error and the message "<Name> error", and returns the call's result
// (or nothing where the result carries no information). None repeats an
// interrupted call: EINTR ends the process like any other failure.

// Process control.
pid_t Fork();
// Returns only by ending the process: execve returns only on failure.
void Execve(const char *filename, char *const argv[], char *const envp[]);
pid_t Wait(int *status);
pid_t Waitpid(pid_t pid, int *status, int options);
void Kill(pid_t pid, int sig);
void Pause();  // not checked
// Sleeps the full time, sleeping again for the remainder after a handled
// signal. Returns 0. Not checked.
unsigned int Sleep(unsigned int secs);
unsigned int Alarm(unsigned int seconds);  // not checked
void Setpgid(pid_t pid, pid_t pgid);
pid_t Getpgrp();  // not checked

// Signals.
using handler_t = void(int);
// Installs handler for signum with an empty mask and SA_RESTART alone.
// Returns the previous handler (special values such as SIG_DFL pass through).
handler_t *Signal(int signum, handler_t *handler);
void Sigprocmask(int how, const sigset_t *set, sigset_t *oldset);
void Sigemptyset(sigset_t *set);
void Sigfillset(sigset_t *set);
void Sigaddset(sigset_t *set, int signum);
void Sigdelset(sigset_t *set, int signum);
int Sigismember(const sigset_t *set, int signum);  // 1 member, 0 not
// Waits with mask until a handler has run; returns -1. Reports only when
// errno is then anything other than EINTR.
int Sigsuspend(const sigset_t *mask);

// Descriptors and files. Read returns 0 at end of file.
int Open(const char *pathname, int flags, mode_t mode);
ssize_t Read(int fd, void *buf, size_t count);
ssize_t Write(int fd, const void *buf, size_t count);
off_t Lseek(int fd, off_t offset, int whence);
void Close(int fd);
int Select(int n, fd_set *readfds, fd_set *writefds, fd_set *exceptfds, struct timeval *timeout);
int Dup2(int fd1, int fd2);
void Stat(const char *filename, struct stat *buf);
void Fstat(int fd, struct stat *buf);

// Directories and memory. Messages begin in lower case: "opendir error",
// "readdir error", "closedir error", "mmap error", "munmap error".
DIR *Opendir(const char *name);
// Returns the next entry, or null at the end of the directory.
struct dirent *Readdir(DIR *dirp);
int Closedir(DIR *dirp);
void *Mmap(void *addr, size_t len, int prot, int flags, int fd, off_t offset);
void Munmap(void *start, size_t length);
// A null result is a failure, also where the call may legitimately return
// null (a zero size), so callers ask for at least one byte.
void *Malloc(size_t size);
void *Realloc(void *ptr, size_t size);
void *Calloc(size_t nmemb, size_t size);
void Free(void *ptr);  // not checked

// Standard I/O streams.
void Fclose(FILE *fp);  // any non-zero result fails
FILE *Fdopen(int fd, const char *type);
// Returns null at end of file; a stream error is reported with message_error
// "Fgets error" (no errno text).
char *Fgets(char *ptr, int n, FILE *stream);
FILE *Fopen(const char *filename, const char *mode);
void Fputs(const char *ptr, FILE *stream);  // fails only on EOF (-1)
// Returns the items read; a short count is end of file unless the stream's
// error indicator is set.
size_t Fread(void *ptr, size_t size, size_t nmemb, FILE *stream);
// Every short count is a failure, error indicator or not.
void Fwrite(const void *ptr, size_t size, size_t nmemb, FILE *stream);

// Sockets and name resolution.
int Socket(int domain, int type, int protocol);
void Setsockopt(int s, int level, int optname, const void *optval, socklen_t optlen);
void Bind(int sockfd, const struct sockaddr *my_addr, socklen_t addrlen);
void Listen(int s, int backlog);
int Accept(int s, struct sockaddr *addr, socklen_t *addrlen);
void Connect(int sockfd, const struct sockaddr *serv_addr, socklen_t addrlen);
// Resolver failures are reported with gai_error and the returned code.
void Getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                 struct addrinfo **res);
void Getnameinfo(const struct sockaddr *sa, socklen_t salen, char *host, size_t hostlen, char *serv,
                 size_t servlen, int flags);
void Freeaddrinfo(struct addrinfo *res);  // not checked
void Inet_ntop(int af, const void *src, char *dst, socklen_t size);
// A text that is not an address of af is reported with message_error
// "inet_pton error: invalid dotted-decimal address"; an unsupported family
// with errno_error "Inet_pton error".
void Inet_pton(int af, const char *src, void *dst);
// Host look-ups: a null result is reported with lookup_error.
struct hostent *Gethostbyname(const char *name);
struct hostent *Gethostbyaddr(const void *addr, socklen_t len, int type);

// Threads: failures are reported with errnum_error and the call's own error
// number, whatever errno holds.
void Pthread_create(pthread_t *tidp, const pthread_attr_t *attrp, void *(*routine)(void *),
                    void *argp);
void Pthread_cancel(pthread_t tid);
void Pthread_join(pthread_t tid, void **thread_return);
void Pthread_detach(pthread_t tid);
[[noreturn]] void Pthread_exit(void *retval);
pthread_t Pthread_self();                                                  // not checked
void Pthread_once(pthread_once_t *once_control, void (*init_function)());  // result dropped

// Semaphores: messages "Sem_init error", "P error" (sem_wait) and
// "V error" (sem_post).
void Sem_init(sem_t *sem, int pshared, unsigned int value);
void P(sem_t *sem);
void V(sem_t *sem);

// ---------------------------------------------------------------------------
// Signal-safe output: only write() on descriptor 1 and _exit(); no streams,
// no dynamic storage.

// Number of characters before the NUL.
size_t sio_length(const char s[]);
// Reverses s in place.
void sio_flip(char s[]);
// Writes v in base (2..36, lower-case letters above 9) and a NUL into s,
// which must hold the longest text for that base (66 bytes for base 2,
// 21 for base 10). Neither is checked.
void sio_format_long(long v, char s[], int base);
// One write() of s to standard output, result returned unchanged: no retry
// after a short write or EINTR.
ssize_t sio_puts(const char s[]);
// sio_puts of v's decimal text.
ssize_t sio_putl(long v);
// Writes s (no newline added) with sio_puts and ends the process at once with
// _exit(1): no exit handlers, no stream flushed.
[[noreturn]] void sio_fatal(const char s[]);
// Checked forms: a negative result ends the process with
// sio_fatal("Sio_puts error") / sio_fatal("Sio_putl error").
ssize_t Sio_puts(const char s[]);
ssize_t Sio_putl(long v);
[[noreturn]] void Sio_fatal(const char s[]);
