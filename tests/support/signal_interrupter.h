// A signal that interrupts blocking system calls, for tests of EINTR
// handling: while an InterruptingSignal lives, SIGUSR1 has a handler that
// counts deliveries and is installed without SA_RESTART, so a read() or
// write() blocked when the signal arrives fails with EINTR (or returns a
// short count when some bytes had already moved). The previous disposition
// is restored on destruction. One object at a time per process.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace tablekit_test {

// Kernel ID of the calling thread, as needed by interrupt_when_blocked.
pid_t current_thread_id();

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
