// SpinningMutex: a mutex for critical sections of a few hundred nanoseconds
// that several threads may meet on.
//
// A thread that finds it held first spins for a moment, as the holder is
// likely to be done sooner than a sleep and a wake-up would take, and only
// then sleeps in the kernel; a plain mutex sleeps at once, so that threads
// meeting on short sections spend their time in futex calls and context
// switches. MutexLock (mutex.h) holds it where the analysis can see.
//
// Threads: any thread; each unlock by the thread that locked it.
#pragma once

#include <pthread.h>

#include "thread_annotations.h"

class CAPABILITY("mutex") SpinningMutex {
  public:
    SpinningMutex() {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&m_mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    ~SpinningMutex() { pthread_mutex_destroy(&m_mutex); }
    SpinningMutex(const SpinningMutex &) = delete;
    SpinningMutex &operator=(const SpinningMutex &) = delete;

    // Precondition: the calling thread does not hold it.
    void lock() ACQUIRE() { pthread_mutex_lock(&m_mutex); }
    // Precondition: the calling thread holds it.
    void unlock() RELEASE() { pthread_mutex_unlock(&m_mutex); }

  private:
    pthread_mutex_t m_mutex;
};
