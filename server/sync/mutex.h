// sync/: the locks and their annotations, headers alone, for every layer.
//
// Mutex, MutexLock, ReaderLock and CondVar: the server's locks, in types that
// carry the capability annotations of thread_annotations.h, so that clang's
// -Wthread-safety checks every GUARDED_BY and REQUIRES written against them.
// The standard library's own types carry none.
//
// Threads: any thread; a lock is released by the thread that took it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "thread_annotations.h"

// A non-recursive mutex.
class CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;

    // Waits until the mutex is free and takes it. Precondition: the calling
    // thread does not hold it.
    void lock() ACQUIRE() { m_mutex.lock(); }
    // Precondition: the calling thread holds it.
    void unlock() RELEASE() { m_mutex.unlock(); }

  private:
    friend class CondVar;
    std::mutex m_mutex;
};

// Holds a Mutex, or a ReadMostlyLock exclusively, from its construction to
// its destruction, except between an unlock() and the next lock().
template <class Lockable>
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Lockable &lockable) ACQUIRE(lockable) : m_lockable(lockable) {
        m_lockable.lock();
    }
    ~MutexLock() RELEASE() {
        if (m_held) m_lockable.unlock();
    }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

    // Lets the lock go for work that must not hold it. Precondition: held.
    void unlock() RELEASE() {
        m_lockable.unlock();
        m_held = false;
    }
    // Takes it again. Precondition: unlock() was called last.
    void lock() ACQUIRE() {
        m_lockable.lock();
        m_held = true;
    }

  private:
    Lockable &m_lockable;
    bool m_held = true;
};

// Holds a ReadMostlyLock shared from its construction to its destruction.
template <class SharedLockable>
class SCOPED_CAPABILITY ReaderLock {
  public:
    explicit ReaderLock(SharedLockable &lockable) ACQUIRE_SHARED(lockable) : m_lockable(lockable) {
        m_lockable.lock_shared();
    }
    ~ReaderLock() RELEASE() { m_lockable.unlock_shared(); }
    ReaderLock(const ReaderLock &) = delete;
    ReaderLock &operator=(const ReaderLock &) = delete;

  private:
    SharedLockable &m_lockable;
};

// A condition variable whose waits name the Mutex they release, so that the
// analysis sees the mutex held before and after each wait. Wake-ups may be
// spurious: callers wait in a loop on their condition, which the analysis
// checks there, under the mutex, rather than inside a predicate.
class CondVar {
  public:
    CondVar() = default;
    CondVar(const CondVar &) = delete;
    CondVar &operator=(const CondVar &) = delete;

    // Releases mutex, waits for a notification (or a spurious wake-up) and
    // takes it again.
    void wait(Mutex &mutex) REQUIRES(mutex) {
        std::unique_lock<std::mutex> native(mutex.m_mutex, std::adopt_lock);
        m_cv.wait(native);
        native.release();
    }
    // As wait(), giving up at deadline: false when the deadline passed.
    template <class Clock, class Duration>
    bool wait_until(Mutex &mutex, const std::chrono::time_point<Clock, Duration> &deadline)
        REQUIRES(mutex) {
        std::unique_lock<std::mutex> native(mutex.m_mutex, std::adopt_lock);
        const std::cv_status status = m_cv.wait_until(native, deadline);
        native.release();
        return status == std::cv_status::no_timeout;
    }
    void notify_one() { m_cv.notify_one(); }
    void notify_all() { m_cv.notify_all(); }

  private:
    std::condition_variable m_cv;
};
