// AdaptiveMutex: a mutex for critical sections of a few hundred nanoseconds
// that many threads enter at once.
//
// A thread that finds it held spins a short while before it sleeps in the
// kernel, since the holder is about to leave; a plain std::mutex goes to
// sleep at once, and the sleep and its wake-up cost far more than the wait.
// It meets the standard's Lockable requirements, so std::lock_guard works.
//
// Threads: any thread; unlock() only by the thread that locked it.
#pragma once

#include <pthread.h>

class AdaptiveMutex {
  public:
    AdaptiveMutex() {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&m_mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    ~AdaptiveMutex() { pthread_mutex_destroy(&m_mutex); }
    AdaptiveMutex(const AdaptiveMutex &) = delete;
    AdaptiveMutex &operator=(const AdaptiveMutex &) = delete;

    void lock() { pthread_mutex_lock(&m_mutex); }
    void unlock() { pthread_mutex_unlock(&m_mutex); }
    bool try_lock() { return pthread_mutex_trylock(&m_mutex) == 0; }

  private:
    pthread_mutex_t m_mutex;
};
