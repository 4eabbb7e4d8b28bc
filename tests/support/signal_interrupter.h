// A signal that interrupts blocking system calls, for tests of EINTR
// handling: while an InterruptingSignal lives, SIGUSR1 has a handler that
// counts deliveries and is installed without SA_RESTART, so a read() or
// write() blocked when the signal arrives fails with EINTR (or returns a
// short count when some bytes had already moved). The previous disposition
// is restored on destruction. One object at a time per process.
// wait_until_sleeping_in lets a test wait, without a signal, for a thread to
// block, such as on a mutex that another thread holds; wait_until_asleep, for
// every thread of a process to, such as a server done with what it has read.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace tablekit_test {

// Kernel ID of the calling thread, as needed by interrupt_when_blocked and
// wait_until_sleeping_in.
pid_t current_thread_id();

// Waits until thread tid of this process sleeps in the kernel inside the
// system call numbered call (SYS_futex for a thread blocked on a mutex), as
// /proc/self/task/<tid> shows. False if that is not seen within limit.
bool wait_until_sleeping_in(pid_t tid, long call,
                            std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// One thread of this process as /proc shows it, through files opened once,
// so that it can still be looked at once the process has run out of
// descriptors.
class ThreadProbe {
  public:
    // Throws std::runtime_error when the thread's files cannot be opened.
    explicit ThreadProbe(pid_t tid);
    ~ThreadProbe();
    ThreadProbe(const ThreadProbe &) = delete;
    ThreadProbe &operator=(const ThreadProbe &) = delete;

    // True while the thread sleeps in the kernel inside system call call.
    bool sleeping_in(long call) const;
    // Waits until sleeping_in(call); false if that is not seen within limit.
    bool wait_until_sleeping_in(long call,
                                std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;

  private:
    int m_stat;
    int m_syscall;
};

// Waits until one look at each thread of process pid in turn finds every one
// asleep (state S in /proc/<pid>/task): a thread seen asleep has finished
// what it was doing when the call began, unless that work itself blocks it.
// False if that is not seen within limit, or the process has ended.
bool wait_until_asleep(pid_t pid,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

class InterruptingSignal {
  public:
    InterruptingSignal();
    ~InterruptingSignal();
    InterruptingSignal(const InterruptingSignal &) = delete;
    InterruptingSignal &operator=(const InterruptingSignal &) = delete;

    // Waits until thread tid of this process sleeps in the kernel, then sends
    // it the signal and waits until the handler has run. False if the thread
    // did not block or the handler did not run within limit.
    bool interrupt_when_blocked(pid_t tid,
                                std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

    // Deliveries so far, over the object's lifetime.
    int delivered() const;
};

}  // namespace tablekit_test
