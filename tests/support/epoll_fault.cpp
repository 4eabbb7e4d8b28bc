// Loaded into a program under test with LD_PRELOAD: every EPOLL_CTL_MOD that
// asks for no events at all fails with ENOMEM, as when the kernel is short of
// memory. A table_server worker asks for none when a connection's request
// parks, so a test sees what the server does with a connection that it can
// no longer watch just when that connection awaits an answer.
#include <dlfcn.h>
#include <sys/epoll.h>

#include <cerrno>

extern "C" int epoll_ctl(int epoll_fd, int operation, int fd, epoll_event *event) {
    using Real = int (*)(int, int, int, epoll_event *);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "epoll_ctl"));
    if (operation == EPOLL_CTL_MOD && event != nullptr && event->events == 0) {
        errno = ENOMEM;
        return -1;
    }
    return real(epoll_fd, operation, fd, event);
}
