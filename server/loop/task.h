// Task<T>: a coroutine that gives a T (or throws), started when first
// awaited, so that a sequence of calls that each wait for a descriptor reads
// as the blocking code it stands for while a loop runs many of them at once.
//
// A task is awaited once, by one coroutine, which resumes when the task has
// finished, in the same thread (by symmetric transfer, so chains of tasks
// take no stack). An exception leaves the task through the co_await. The
// Task object owns the coroutine: destroying it destroys a task that has
// not run or has finished; destroying one that is suspended is a fault.
//
// Coroutines keep their parameters, not what references point to: a
// coroutine's parameters that it uses after its first suspension must be
// values, or refer to what outlives the task.
//
// run_now() runs a task in the calling thread to its end, for callers whose
// every wait is done in place (a connection without a loop, see
// PgConnection): a task that suspends there is a fault.
//
// spawn() starts a task that nobody awaits.
//
// Threads: a task runs in the thread that resumes it.
#pragma once

#include <cassert>
#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

template <class T>
class Task;

namespace task_detail {

// Resumes whoever awaits the task when it ends, or nobody.
struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> done) const noexcept {
        const std::coroutine_handle<> next = done.promise().continuation;
        return next ? next : std::noop_coroutine();
    }
    void await_resume() const noexcept {}
};

struct PromiseBase {
    std::suspend_always initial_suspend() const noexcept { return {}; }
    FinalAwaiter final_suspend() const noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }

    std::coroutine_handle<> continuation;
    std::exception_ptr error;
};

template <class T>
struct Promise : PromiseBase {
    Task<T> get_return_object() noexcept;
    template <class U>
    void return_value(U &&value) {
        result.emplace(std::forward<U>(value));
    }
    T take() {
        if (error) std::rethrow_exception(error);
        return std::move(*result);
    }

    std::optional<T> result;
};

template <>
struct Promise<void> : PromiseBase {
    Task<void> get_return_object() noexcept;
    void return_void() const noexcept {}
    void take() const {
        if (error) std::rethrow_exception(error);
    }
};

}  // namespace task_detail

template <class T = void>
class [[nodiscard]] Task {
  public:
    using promise_type = task_detail::Promise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    explicit Task(Handle handle) noexcept : m_handle(handle) {}
    Task(Task &&other) noexcept : m_handle(std::exchange(other.m_handle, {})) {}
    Task &operator=(Task &&other) noexcept {
        if (this != &other) {
            reset();
            m_handle = std::exchange(other.m_handle, {});
        }
        return *this;
    }
    Task(const Task &) = delete;
    Task &operator=(const Task &) = delete;
    ~Task() { reset(); }

    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        m_handle.promise().continuation = awaiting;
        return m_handle;
    }
    T await_resume() { return m_handle.promise().take(); }

    // Precondition: the task has not been started. Runs it until it ends
    // or first suspends; true when it ended.
    bool start() {
        m_handle.resume();
        return m_handle.done();
    }
    // Precondition: the task has ended. Its result, or its exception.
    T take() { return m_handle.promise().take(); }

  private:
    void reset() {
        if (m_handle) m_handle.destroy();
        m_handle = {};
    }

    Handle m_handle;
};

template <class T>
Task<T> task_detail::Promise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}

inline Task<void> task_detail::Promise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

// Runs a task that never suspends and returns its result (or throws its
// exception). Precondition: nothing the task awaits suspends.
template <class T>
T run_now(Task<T> task) {
    [[maybe_unused]] const bool ended = task.start();
    assert(ended && "a task run in place suspended");
    return task.take();
}

namespace task_detail {

// The frame of a spawned task: starts at once and frees itself at its end.
struct Detached {
    struct promise_type {
        Detached get_return_object() const noexcept { return {}; }
        std::suspend_never initial_suspend() const noexcept { return {}; }
        std::suspend_never final_suspend() const noexcept { return {}; }
        void return_void() const noexcept {}
        void unhandled_exception() const noexcept {
            assert(false && "a spawned task threw");
        }
    };
};

inline Detached run_detached(Task<void> task) { co_await task; }

}  // namespace task_detail

// Starts the task in this thread and lets it run to its end by itself: its
// frame is freed then. Precondition: the task throws nothing (it catches
// what its awaits throw).
inline void spawn(Task<void> task) { task_detail::run_detached(std::move(task)); }
