// ReadMostlyLock: a reader-writer lock for state that many threads read at
// once and few change.
//
// Readers hold it together and never wait for one another; a writer waits for
// the readers inside, and holds off readers that come after it, so a steady
// stream of readers cannot keep a writer out. It meets the standard's
// SharedLockable requirements; MutexLock and ReaderLock (mutex.h) hold it
// where the analysis can see.
//
// Threads: any thread; each unlock by the thread that took that hold.
#pragma once

#include <pthread.h>

#include "thread_annotations.h"

class CAPABILITY("mutex") ReadMostlyLock {
  public:
    ReadMostlyLock() {
        pthread_rwlockattr_t attributes;
        pthread_rwlockattr_init(&attributes);
        pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&m_lock, &attributes);
        pthread_rwlockattr_destroy(&attributes);
    }
    ~ReadMostlyLock() { pthread_rwlock_destroy(&m_lock); }
    ReadMostlyLock(const ReadMostlyLock &) = delete;
    ReadMostlyLock &operator=(const ReadMostlyLock &) = delete;

    void lock() ACQUIRE() { pthread_rwlock_wrlock(&m_lock); }
    void unlock() RELEASE() { pthread_rwlock_unlock(&m_lock); }
    bool try_lock() TRY_ACQUIRE(true) { return pthread_rwlock_trywrlock(&m_lock) == 0; }
    void lock_shared() ACQUIRE_SHARED() { pthread_rwlock_rdlock(&m_lock); }
    void unlock_shared() RELEASE_SHARED() { pthread_rwlock_unlock(&m_lock); }
    bool try_lock_shared() TRY_ACQUIRE_SHARED(true) {
        return pthread_rwlock_tryrdlock(&m_lock) == 0;
    }

  private:
    pthread_rwlock_t m_lock;
};
