// loop/: the event loop that each worker thread runs; uses the C library alone.
//
// EventLoop: one thread's wait for ready descriptors, wake-ups and timers.
//
// A turn waits in epoll until a watched descriptor is ready, another thread
// calls wake(), or the earliest timer is due. It then calls back each ready
// descriptor in the order epoll reports them (the wake-up's callback among
// them), and then each timer due by the turn's time, in deadline order. Every
// callback of a turn gets that time, read once after the wait. The loop knows
// nothing of what it serves.
//
// Callbacks may watch, modify and remove descriptors and add and cancel
// timers, their own included: a removed watch or a cancelled timer is not
// called from then on, even later in the same turn. A timer added by a
// timer's callback fires in a later turn at the earliest, so that one that
// re-arms itself for a past deadline cannot hold the loop in one turn. An
// exception that a callback throws leaves run().
//
// Threads: wake() from any thread; everything else from the thread that runs
// the loop, or from one thread before it does.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>

class EventLoop {
  public:
    using Clock = std::chrono::steady_clock;
    using Callback = std::function<void(Clock::time_point now)>;
    // Gets the epoll events that are ready (EPOLLHUP and EPOLLERR come even
    // when not asked for).
    using ReadyCallback = std::function<void(std::uint32_t events, Clock::time_point now)>;
    // Names a watched descriptor; 0 names none.
    using WatchId = std::uint64_t;
    // Names a timer; the default names none. Ordered by deadline, then by
    // the order of adding.
    struct TimerId {
        Clock::time_point deadline = Clock::time_point::max();
        std::uint64_t sequence = 0;
        bool operator<(const TimerId &other) const;
    };

    EventLoop() = default;
    // Closes the epoll instance and the eventfd.
    ~EventLoop();
    EventLoop(const EventLoop &) = delete;
    EventLoop &operator=(const EventLoop &) = delete;

    // Makes the epoll instance and the eventfd of the wake-ups; on_wake is
    // called in each turn that follows one or more wake() calls. Returns
    // false (errno set) when either cannot be made. Call once, before all else.
    bool open(Callback on_wake);
    // Runs turns until finished(), asked before each wait, returns true.
    // end_of_turn, when given, is called after each turn's callbacks and
    // timers, before finished() is asked: the place to write what the turn
    // made, all at once, before the loop sleeps.
    void run(const std::function<bool()> &finished, const std::function<void()> &end_of_turn = {});

    // Any thread: makes the loop call on_wake soon. Wake-ups that come
    // before the loop takes them are called back once.
    void wake();

    // Watches fd for events (EPOLLIN, EPOLLOUT, ...; none is allowed) until
    // remove(). Returns 0 (errno set) when epoll_ctl fails.
    WatchId watch(int fd, std::uint32_t events, ReadyCallback ready);
    // Watches for events instead; does nothing when they are already those.
    // Returns false (errno set) when epoll_ctl fails, the watch left as it
    // was. Throws std::out_of_range when watch names no watch.
    bool modify(WatchId watch, std::uint32_t events);
    // Ends the watch, before its descriptor is closed. Does nothing when
    // watch names none.
    void remove(WatchId watch);

    // Calls fire once the deadline has passed, unless cancelled before.
    TimerId add_timer(Clock::time_point deadline, Callback fire);
    // Does nothing when the timer has fired, was cancelled, or is the default.
    void cancel(const TimerId &timer);

  private:
    struct Watch {
        int fd;
        std::uint32_t events;
        ReadyCallback ready;
    };

    bool control(int operation, int fd, std::uint32_t events, WatchId watch);
    void dispatch(std::uint64_t watch, std::uint32_t events, Clock::time_point now);
    void take_wake_ups(Clock::time_point now);
    void fire_timers(Clock::time_point now);
    int wait_limit_ms(Clock::time_point now) const;

    int m_epoll = -1;
    int m_wake_event = -1;
    // A wake-up is written and not yet taken.
    std::atomic<bool> m_wake_pending{false};
    Callback m_on_wake;
    // Ids are never used again, so that an event reported for a descriptor
    // whose watch ended earlier in the turn reaches no other watch that got
    // the same descriptor number since.
    std::unordered_map<WatchId, Watch> m_watches;
    WatchId m_next_watch = 1;
    std::map<TimerId, Callback> m_timers;
    std::uint64_t m_next_timer = 1;
};
