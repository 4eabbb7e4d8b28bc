#include "event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>
#include <utility>

namespace {

constexpr int MAX_EVENTS = 256;
constexpr std::uint64_t WAKE_ID = 0;  // watch ids start at 1

}  // namespace

bool EventLoop::TimerId::operator<(const TimerId &other) const {
    return std::tie(deadline, sequence) < std::tie(other.deadline, other.sequence);
}

EventLoop::~EventLoop() {
    if (m_epoll >= 0) {
        close(m_epoll);
    }
    if (m_wake_event >= 0) {
        close(m_wake_event);
    }
}

bool EventLoop::open(Callback on_wake) {
    m_on_wake = std::move(on_wake);
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_wake_event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return m_epoll >= 0 && m_wake_event >= 0 &&
           control(EPOLL_CTL_ADD, m_wake_event, EPOLLIN, WAKE_ID);
}

void EventLoop::run(const std::function<bool()> &finished,
                    const std::function<void()> &end_of_turn) {
    epoll_event events[MAX_EVENTS];
    for (;;) {
        if (end_of_turn) {
            end_of_turn();
        }
        if (finished()) {
            return;
        }
        const int count = epoll_wait(m_epoll, events, MAX_EVENTS, wait_limit_ms(Clock::now()));
        const Clock::time_point now = Clock::now();
        for (int i = 0; i < count; ++i) {
            if (events[i].data.u64 == WAKE_ID) {
                take_wake_ups(now);
            } else {
                dispatch(events[i].data.u64, events[i].events, now);
            }
        }
        fire_timers(now);
    }
}

void EventLoop::wake() {
    // While a wake-up is pending, its turn sees what this one is for: the
    // flag is cleared before on_wake runs. Under load this spares a write
    // per hand-off.
    if (m_wake_pending.exchange(true)) return;
    const std::uint64_t one = 1;
    // A full counter (EAGAIN) still wakes the loop; any other failure wakes
    // nobody, so the next wake-up must try again.
    if (write(m_wake_event, &one, sizeof one) < 0 && errno != EAGAIN) m_wake_pending.store(false);
}

EventLoop::WatchId EventLoop::watch(int fd, std::uint32_t events, ReadyCallback ready) {
    const WatchId id = m_next_watch++;
    if (!control(EPOLL_CTL_ADD, fd, events, id)) {
        return 0;
    }
    m_watches.emplace(id, Watch{fd, events, std::move(ready)});
    return id;
}

bool EventLoop::modify(WatchId watch, std::uint32_t events) {
    Watch &watched = m_watches.at(watch);
    if (watched.events == events) {
        return true;
    }
    if (!control(EPOLL_CTL_MOD, watched.fd, events, watch)) {
        return false;
    }
    watched.events = events;
    return true;
}

void EventLoop::remove(WatchId watch) {
    const auto found = m_watches.find(watch);
    if (found != m_watches.end()) {
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, found->second.fd, nullptr);
        m_watches.erase(found);
    }
}

EventLoop::TimerId EventLoop::add_timer(Clock::time_point deadline, Callback fire) {
    const TimerId timer{deadline, m_next_timer++};
    m_timers.emplace(timer, std::move(fire));
    return timer;
}

void EventLoop::cancel(const TimerId &timer) { m_timers.erase(timer); }

bool EventLoop::control(int operation, int fd, std::uint32_t events, WatchId watch) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = watch;
    return epoll_ctl(m_epoll, operation, fd, &event) == 0;
}

void EventLoop::dispatch(std::uint64_t watch, std::uint32_t events, Clock::time_point now) {
    const auto found = m_watches.find(watch);
    if (found == m_watches.end()) {
        return;  // removed earlier in this turn
    }
    // A copy: the callback may remove its own watch, which destroys the stored one.
    const ReadyCallback ready = found->second.ready;
    ready(events, now);
}

void EventLoop::take_wake_ups(Clock::time_point now) {
    std::uint64_t counter = 0;
    [[maybe_unused]] ssize_t got = read(m_wake_event, &counter, sizeof counter);
    // Cleared after the read: a wake-up written before it is taken now, and
    // one that found the flag set pushed its work before on_wake looks.
    m_wake_pending.store(false);
    m_on_wake(now);
}

void EventLoop::fire_timers(Clock::time_point now) {
    const std::uint64_t added_before = m_next_timer;
    // From the first timer again after each call, which may have cancelled
    // any of the others; those added meanwhile are passed over.
    auto due = m_timers.begin();
    while (due != m_timers.end() && due->first.deadline <= now) {
        if (due->first.sequence >= added_before) {
            ++due;
            continue;
        }
        const Callback fire = std::move(due->second);
        m_timers.erase(due);
        fire(now);
        due = m_timers.begin();
    }
}

int EventLoop::wait_limit_ms(Clock::time_point now) const {
    if (m_timers.empty()) {
        return -1;
    }
    const Clock::time_point next = m_timers.begin()->first.deadline;
    if (next <= now) {
        return 0;
    }
    // Rounded up, so that the loop never wakes just before a deadline.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::min<long long>(wait, 60 * 1000));
}
