// The checked wrappers as processes: a table of failing calls across the
// wrapper families, each run in a child that must end with the exact line on
// standard error and status 1, and the wrappers whose rules let the process
// go on (end of directory, end of file, restarted sleep, suspended wait).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "child_process.h"
#include "descriptor_pair.h"
#include "sysutil.h"
#include "temp_dir.h"

#if defined(__SANITIZE_ADDRESS__)
// The memory wrappers are tested with sizes no allocator can satisfy; the
// sanitizer's allocator must then return null as the C library's does.
extern "C" const char *__asan_default_options();
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

// Drops the warning line that the sanitizer's allocator writes before it
// returns null, which is not the wrapper's output.
std::string without_allocator_warning(std::string err) {
#if defined(__SANITIZE_ADDRESS__)
    const std::string marker = "==WARNING: AddressSanitizer failed to allocate";
    std::size_t found = err.find(marker);
    if (found != std::string::npos) {
        std::size_t start = err.rfind('\n', found);
        start = start == std::string::npos ? 0 : start + 1;
        err.erase(start, err.find('\n', found) + 1 - start);
    }
#endif
    return err;
}

using tablekit_test::BODY_RETURNED_STATUS;
using tablekit_test::ProcessResult;
using tablekit_test::run_in_child;

std::string with_text(const char *message, int error) {
    return std::string(message) + ": " + std::strerror(error) + "\n";
}

void ignore_signal(int) {}
void other_handler(int) {}

// A handler installed without SA_RESTART, so that a blocked call fails with
// EINTR, and a timer that fires it after a short time and then again at that
// interval: a process held off the processor past the first signal, before
// its call blocked, is interrupted by the next one instead of blocking for ever.
void interrupt_after(std::chrono::milliseconds delay) {
    struct sigaction action {};
    action.sa_handler = ignore_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    itimerval timer{};
    timer.it_value.tv_sec = static_cast<time_t>(delay.count() / 1000);
    timer.it_value.tv_usec = static_cast<suseconds_t>(delay.count() % 1000 * 1000);
    timer.it_interval = timer.it_value;
    setitimer(ITIMER_REAL, &timer, nullptr);
}

// A port on 127.0.0.1 that refuses connections (bound, not listening).
sockaddr_in refusing_address(tablekit_test::Fd &holder) {
    holder = tablekit_test::Fd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(holder.get(), reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(holder.get(), reinterpret_cast<sockaddr *>(&address), &length);
    return address;
}

void *never_runs(void *) { return nullptr; }

struct FailureCase {
    const char *family;
    std::function<void()> call;
    std::string expected_err;
};

TEST(CheckedWrappers, FailuresWriteTheirLineAndExitWithOne) {
    static char empty_name[] = "";
    static char *no_args[] = {empty_name, nullptr};
    // One call per line reads as a table; keep the formatter from unfolding it.
    // clang-format off
    const FailureCase cases[] = {
        // Process control.
        {"process", [] { Waitpid(1, nullptr, 0); }, with_text("Waitpid error", ECHILD)},
        {"process", [] { Wait(nullptr); }, with_text("Wait error", ECHILD)},
        {"process", [] { Execve("/nonexistent/program", no_args, no_args); }, with_text("Execve error", ENOENT)},
        {"process", [] { Kill(getpid(), -1); }, with_text("Kill error", EINVAL)},
        {"process", [] { Setpgid(getpid(), -1); }, with_text("Setpgid error", EINVAL)},
        // Signals.
        {"signal", [] { Signal(SIGKILL, ignore_signal); }, with_text("Signal error", EINVAL)},
        {"signal", [] { sigset_t s; sigemptyset(&s); Sigprocmask(-1, &s, nullptr); }, with_text("Sigprocmask error", EINVAL)},
        {"signal", [] { sigset_t s; Sigemptyset(&s); Sigaddset(&s, 0); }, with_text("Sigaddset error", EINVAL)},
        {"signal", [] { sigset_t s; Sigfillset(&s); Sigdelset(&s, -1); }, with_text("Sigdelset error", EINVAL)},
        {"signal", [] { sigset_t s; Sigemptyset(&s); Sigismember(&s, 100000); }, with_text("Sigismember error", EINVAL)},
        // Descriptors and files.
        {"descriptor", [] { Open("/nonexistent/file", O_RDONLY, 0); }, with_text("Open error", ENOENT)},
        {"descriptor", [] { char b[1]; Read(-1, b, 1); }, with_text("Read error", EBADF)},
        {"descriptor", [] { Write(-1, "x", 1); }, with_text("Write error", EBADF)},
        {"descriptor", [] { auto p = tablekit_test::make_pipe(); Lseek(p.first.get(), 0, SEEK_SET); }, with_text("Lseek error", ESPIPE)},
        {"descriptor", [] { Close(-1); }, with_text("Close error", EBADF)},
        {"descriptor", [] { Select(-1, nullptr, nullptr, nullptr, nullptr); }, with_text("Select error", EINVAL)},
        {"descriptor", [] { Dup2(-1, 100); }, with_text("Dup2 error", EBADF)},
        {"descriptor", [] { struct stat st; Stat("/nonexistent/file", &st); }, with_text("Stat error", ENOENT)},
        {"descriptor", [] { struct stat st; Fstat(-1, &st); }, with_text("Fstat error", EBADF)},
        // No wrapper repeats an interrupted call.
        {"descriptor", [] { auto p = tablekit_test::make_pipe(); interrupt_after(std::chrono::milliseconds(50)); char b[1]; Read(p.first.get(), b, 1); },
         with_text("Read error", EINTR)},
        // Directories and memory.
        {"directory", [] { Opendir("/nonexistent/dir"); }, with_text("opendir error", ENOENT)},
        {"directory", [] { DIR* d = Opendir("/"); close(dirfd(d)); Readdir(d); }, with_text("readdir error", EBADF)},
        {"directory", [] { DIR* d = Opendir("/"); close(dirfd(d)); Closedir(d); }, with_text("closedir error", EBADF)},
        {"memory", [] { Mmap(nullptr, 0, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }, with_text("mmap error", EINVAL)},
        {"memory", [] { Munmap(reinterpret_cast<void*>(1), 4096); }, with_text("munmap error", EINVAL)},
        {"memory", [] { volatile size_t huge = SIZE_MAX; Malloc(huge); }, with_text("Malloc error", ENOMEM)},
        {"memory", [] { volatile size_t huge = SIZE_MAX; Calloc(huge, 2); }, with_text("Calloc error", ENOMEM)},
        {"memory", [] { volatile size_t huge = SIZE_MAX; Realloc(nullptr, huge); }, with_text("Realloc error", ENOMEM)},
        // Standard I/O streams.
        {"stream", [] { Fopen("/nonexistent/file", "r"); }, with_text("Fopen error", ENOENT)},
        {"stream", [] { Fdopen(-1, "r"); }, with_text("Fdopen error", EBADF)},
        {"stream", [] { FILE* f = Fopen("/dev/null", "r"); close(fileno(f)); Fclose(f); }, with_text("Fclose error", EBADF)},
        {"stream", [] { char b[8]; Fgets(b, sizeof b, Fopen("/dev/null", "w")); }, "Fgets error\n"},
        {"stream", [] { FILE* f = Fopen("/dev/null", "r"); setvbuf(f, nullptr, _IONBF, 0); Fputs("x", f); }, with_text("Fputs error", EBADF)},
        {"stream", [] { char b[8]; Fread(b, 1, sizeof b, Fopen("/dev/null", "w")); }, with_text("Fread error", EBADF)},
        {"stream", [] { Fwrite("x", 1, 1, Fopen("/dev/null", "r")); }, with_text("Fwrite error", EBADF)},
        {"stream", [] { FILE* full = Fopen("/dev/full", "w"); setvbuf(full, nullptr, _IONBF, 0); Fwrite("xy", 1, 2, full); }, with_text("Fwrite error", ENOSPC)},
        // Sockets and name resolution.
        {"socket", [] { Socket(-1, SOCK_STREAM, 0); }, with_text("Socket error", EAFNOSUPPORT)},
        {"socket", [] { int on = 1; Setsockopt(-1, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on); }, with_text("Setsockopt error", EBADF)},
        {"socket", [] { sockaddr_in a{}; Bind(-1, reinterpret_cast<sockaddr*>(&a), sizeof a); }, with_text("Bind error", EBADF)},
        {"socket", [] { Listen(-1, 1); }, with_text("Listen error", EBADF)},
        {"socket", [] { Accept(-1, nullptr, nullptr); }, with_text("Accept error", EBADF)},
        {"socket", [] {
             tablekit_test::Fd holder;
             sockaddr_in a = refusing_address(holder);
             Connect(Socket(AF_INET, SOCK_STREAM, 0), reinterpret_cast<sockaddr*>(&a), sizeof a);
         }, with_text("Connect error", ECONNREFUSED)},
        {"resolver", [] {
             addrinfo hints{};
             hints.ai_flags = AI_NUMERICSERV;
             addrinfo* list;
             Getaddrinfo("127.0.0.1", "http", &hints, &list);
         }, std::string("Getaddrinfo error: ") + gai_strerror(EAI_NONAME) + "\n"},
        {"resolver", [] { sockaddr_in a{}; char h[64]; Getnameinfo(reinterpret_cast<sockaddr*>(&a), 0, h, sizeof h, nullptr, 0, 0); },
         std::string("Getnameinfo error: ") + gai_strerror(EAI_FAMILY) + "\n"},
        {"resolver", [] { in_addr a{}; char text[64]; Inet_ntop(-1, &a, text, sizeof text); }, with_text("Inet_ntop error", EAFNOSUPPORT)},
        {"resolver", [] { in_addr a{}; errno = EBADF; Inet_pton(AF_INET, "256.1.2.3", &a); },
         "inet_pton error: invalid dotted-decimal address\n"},
        {"resolver", [] { in_addr a{}; Inet_pton(-1, "1.2.3.4", &a); }, with_text("Inet_pton error", EAFNOSUPPORT)},
        {"resolver", [] { Gethostbyaddr("abc", 3, AF_INET); }, "Gethostbyaddr error\n"},
        // Threads: the line names the call's own error number, not errno.
        {"thread", [] { errno = EBADF; Pthread_join(Pthread_self(), nullptr); }, with_text("Pthread_join error", EDEADLK)},
        {"thread", [] {
             pthread_attr_t attr;
             pthread_attr_init(&attr);
             pthread_attr_setstacksize(&attr, SIZE_MAX / 2);
             pthread_t tid;
             errno = EBADF;
             Pthread_create(&tid, &attr, never_runs, nullptr);
         }, with_text("Pthread_create error", EAGAIN)},
        // Semaphores.
        {"semaphore", [] { sem_t s; Sem_init(&s, 0, static_cast<unsigned>(SEM_VALUE_MAX) + 1u); }, with_text("Sem_init error", EINVAL)},
        {"semaphore", [] { sem_t s; Sem_init(&s, 0, SEM_VALUE_MAX); V(&s); }, with_text("V error", EOVERFLOW)},
        {"semaphore", [] { sem_t s; Sem_init(&s, 0, 0); interrupt_after(std::chrono::milliseconds(50)); P(&s); }, with_text("P error", EINTR)},
    };
    // clang-format on
    for (const FailureCase &c : cases) {
        ProcessResult result = run_in_child([&] {
            std::printf("buffered");
            c.call();
        });
        EXPECT_TRUE(result.exited && result.exit_status == 1)
            << c.family << ": " << c.expected_err << "status " << result.exit_status << ", signal "
            << result.term_signal;
        EXPECT_EQ(without_allocator_warning(result.err), c.expected_err) << c.family;
        EXPECT_EQ(result.out, "buffered") << c.family << ": " << c.expected_err;
    }
}

// Cases whose wrapper must let the process go on; each prints what it saw.
struct GoesOnCase {
    const char *name;
    std::function<void()> call;
    std::string expected_out;
};

void count_alarm(int) { std::printf("[alarm]"); }

TEST(CheckedWrappers, SpecialRulesLetTheProcessGoOn) {
    const GoesOnCase cases[] = {
        {"Readdir returns null at the end of a directory",
         [] {
             const tablekit_test::TempDir dir;
             DIR *d = Opendir(dir.file(".").c_str());
             int entries = 0;
             while (Readdir(d) != nullptr) ++entries;
             std::printf("%d entries, then null", entries);
             Closedir(d);
         },
         "2 entries, then null"},
        {"Sigsuspend returns -1 after a handler ran",
         [] {
             Signal(SIGUSR1, count_alarm);
             sigset_t block, empty;
             Sigemptyset(&block);
             Sigaddset(&block, SIGUSR1);
             Sigprocmask(SIG_BLOCK, &block, nullptr);
             Kill(getpid(), SIGUSR1);
             Sigemptyset(&empty);
             std::printf(" %d", Sigsuspend(&empty));
         },
         "[alarm] -1"},
        {"Signal returns the previous handler",
         [] {
             std::printf("%d ", Signal(SIGUSR2, ignore_signal) == SIG_DFL);
             std::printf("%d ", Signal(SIGUSR2, other_handler) == ignore_signal);
             std::printf("%d ", Signal(SIGUSR2, SIG_IGN) == other_handler);
             // The platform may add flags of its own (SA_RESTORER), so test
             // the ones that change behaviour.
             struct sigaction now {};
             sigaction(SIGUSR2, nullptr, &now);
             const int changing = SA_RESTART | SA_NODEFER | SA_RESETHAND | SA_SIGINFO | SA_ONSTACK;
             int blocked = 0;
             for (int signum = 1; signum < NSIG; ++signum)
                 blocked += sigismember(&now.sa_mask, signum) == 1;
             std::printf("%d %d", (now.sa_flags & changing) == SA_RESTART, blocked);
         },
         "1 1 1 1 0"},
        {"Sleep sleeps again after a handled signal",
         [] {
             // sleep() reports whole seconds left, rounded down, so the
             // signal comes early enough to leave at least one.
             Signal(SIGALRM, count_alarm);
             const auto start = std::chrono::steady_clock::now();
             itimerval timer{};
             timer.it_value.tv_usec = 300000;
             setitimer(ITIMER_REAL, &timer, nullptr);
             const unsigned int left = Sleep(2);
             const auto slept = std::chrono::steady_clock::now() - start;
             std::printf(" %u %d", left, slept >= std::chrono::milliseconds(1200));
         },
         "[alarm] 0 1"},
        {"Read, Fgets and Fread return end of file",
         [] {
             auto p = tablekit_test::make_pipe();
             p.second.reset();
             char b[8];
             std::printf("%zd ", Read(p.first.get(), b, sizeof b));
             FILE *f = Fopen("/dev/null", "r");
             std::printf("%d ", Fgets(b, sizeof b, f) == nullptr);
             std::printf("%zu", Fread(b, 1, sizeof b, f));
             Fclose(f);
         },
         "0 1 0"},
        {"Inet_pton and Inet_ntop accept valid addresses",
         [] {
             in6_addr a{};
             char text[INET6_ADDRSTRLEN];
             Inet_pton(AF_INET6, "::1", &a);
             Inet_ntop(AF_INET6, &a, text, sizeof text);
             std::printf("%s", text);
         },
         "::1"},
        {"Waitpid and Fork return the child",
         [] {
             pid_t child = Fork();
             if (child == 0) _exit(3);
             int status = 0;
             const bool reaped = Waitpid(child, &status, 0) == child;
             std::printf("%d %d", reaped, WEXITSTATUS(status));
         },
         "1 3"},
    };
    for (const GoesOnCase &c : cases) {
        ProcessResult result = run_in_child(c.call);
        EXPECT_EQ(result.exit_status, BODY_RETURNED_STATUS) << c.name << "\n" << result.err;
        EXPECT_EQ(result.out, c.expected_out) << c.name;
        EXPECT_EQ(result.err, "") << c.name;
    }
}

}  // namespace
