// ReadMostlyLock: a reader-writer lock for state that many threads read at
// once and few change.
//
// Readers hold it together and never wait for one another; a writer waits for
// the readers inside, and holds off readers that come after it, so a steady
// stream of readers cannot keep a writer out. It meets the standard's
// SharedLockable requirements, so std::lock_guard and std::shared_lock work.
//
// Threads: any thread; each unlock by the thread that took that hold.
#pragma once

#include <pthread.h>

class ReadMostlyLock {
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

    void lock() { pthread_rwlock_wrlock(&m_lock); }
    void unlock() { pthread_rwlock_unlock(&m_lock); }
    bool try_lock() { return pthread_rwlock_trywrlock(&m_lock) == 0; }
    void lock_shared() { pthread_rwlock_rdlock(&m_lock); }
    void unlock_shared() { pthread_rwlock_unlock(&m_lock); }
    bool try_lock_shared() { return pthread_rwlock_tryrdlock(&m_lock) == 0; }

  private:
    pthread_rwlock_t m_lock;
};
