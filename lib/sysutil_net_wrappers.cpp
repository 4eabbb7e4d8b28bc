// Checked wrappers for socket, resolver, thread and semaphore calls.
#include <arpa/inet.h>

#include "detail/wrapper_checks.h"
#include "sysutil.h"

using wrapper_checks::unless_negative;

namespace {

// The thread calls return an error number instead of setting errno.
void unless_error_number(int result, const char *msg) {
    // Error numbers are positive, so a test for a negative result would let every failure pass.
    // The number is handed on as an argument because errno need not match it.
    if (result != 0) {
        errnum_error(result, msg);
    }
}

void unless_resolver_error(int code, const char *msg) {
    // Resolver codes are a number space of their own with their own texts, hence gai_error. Their
    // sign differs between platforms, so the test is against zero.
    if (code != 0) {
        gai_error(code, msg);
    }
}

// The host lookups leave their reason in h_errno, not errno, so only the message is printed. A
// returned entry may sit in static storage that the next lookup overwrites, so copy what must
// last.
struct hostent *unless_no_host(struct hostent *host, const char *msg) {
    if (host == nullptr) {
        lookup_error(msg);
    }
    return host;
}

}  // namespace

// Sockets and name resolution.

int Socket(int domain, int type, int protocol) {
    const int fd = socket(domain, type, protocol);
    unless_negative(fd, "Socket error");
    return fd;
}

void Setsockopt(int s, int level, int optname, const void *optval, socklen_t optlen) {
    unless_negative(setsockopt(s, level, optname, optval, optlen), "Setsockopt error");
}

void Bind(int sockfd, const struct sockaddr *my_addr, socklen_t addrlen) {
    unless_negative(bind(sockfd, my_addr, addrlen), "Bind error");
}

void Listen(int s, int backlog) { unless_negative(listen(s, backlog), "Listen error"); }

// When addr is given, *addrlen must hold its size before the call, and holds the peer address's
// real length afterwards. The result is a new descriptor that the caller closes; s goes on
// listening.
int Accept(int s, struct sockaddr *addr, socklen_t *addrlen) {
    const int fd = accept(s, addr, addrlen);
    unless_negative(fd, "Accept error");
    return fd;
}

void Connect(int sockfd, const struct sockaddr *serv_addr, socklen_t addrlen) {
    unless_negative(connect(sockfd, serv_addr, addrlen), "Connect error");
}

// On success the caller owns the list in *res and releases it with Freeaddrinfo.
void Getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                 struct addrinfo **res) {
    unless_resolver_error(getaddrinfo(node, service, hints, res), "Getaddrinfo error");
}

void Getnameinfo(const struct sockaddr *sa, socklen_t salen, char *host, size_t hostlen, char *serv,
                 size_t servlen, int flags) {
    // Both buffer sizes are narrowed to socklen_t, so they must fit that type.
    unless_resolver_error(getnameinfo(sa, salen, host, static_cast<socklen_t>(hostlen), serv,
                                      static_cast<socklen_t>(servlen), flags),
                          "Getnameinfo error");
}

void Freeaddrinfo(struct addrinfo *res) { freeaddrinfo(res); }

void Inet_ntop(int af, const void *src, char *dst, socklen_t size) {
    if (inet_ntop(af, src, dst, size) == nullptr) {
        errno_error("Inet_ntop error");
    }
}

void Inet_pton(int af, const char *src, void *dst) {
    const int result = inet_pton(af, src, dst);
    if (result == 0) {
        // Not an address of the family: inet_pton() sets no errno for this.
        message_error("inet_pton error: invalid dotted-decimal address");
    }
    // A result of 0 has already ended the process, so this sees 1 for success or -1 for an
    // unsupported family, which does set errno.
    unless_negative(result, "Inet_pton error");
}

struct hostent *Gethostbyname(const char *name) {
    return unless_no_host(gethostbyname(name), "Gethostbyname error");
}

struct hostent *Gethostbyaddr(const void *addr, socklen_t len, int type) {
    return unless_no_host(gethostbyaddr(addr, len, type), "Gethostbyaddr error");
}

// Threads.

void Pthread_create(pthread_t *tidp, const pthread_attr_t *attrp, void *(*routine)(void *),
                    void *argp) {
    unless_error_number(pthread_create(tidp, attrp, routine, argp), "Pthread_create error");
}

void Pthread_cancel(pthread_t tid) {
    unless_error_number(pthread_cancel(tid), "Pthread_cancel error");
}

// Waits for the thread to end; a thread can be joined once, and not after Pthread_detach.
void Pthread_join(pthread_t tid, void **thread_return) {
    unless_error_number(pthread_join(tid, thread_return), "Pthread_join error");
}

void Pthread_detach(pthread_t tid) {
    unless_error_number(pthread_detach(tid), "Pthread_detach error");
}

// Called from the main thread, this lets the other threads run on, whereas returning from main
// ends them.
void Pthread_exit(void *retval) { pthread_exit(retval); }

pthread_t Pthread_self() { return pthread_self(); }

void Pthread_once(pthread_once_t *once_control, void (*init_function)()) {
    (void)pthread_once(once_control, init_function);
}

// Semaphores.

void Sem_init(sem_t *sem, int pshared, unsigned int value) {
    // Semaphore calls return -1 and set errno, unlike the thread calls above.
    unless_negative(sem_init(sem, pshared, value), "Sem_init error");
}

// Waits while the count is 0, then lowers it. From a start value of 1, a first P gives 0 and a
// second waits for a V.
void P(sem_t *sem) { unless_negative(sem_wait(sem), "P error"); }

void V(sem_t *sem) { unless_negative(sem_post(sem), "V error"); }
