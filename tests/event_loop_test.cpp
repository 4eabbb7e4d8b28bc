// The event loop: readiness callbacks, the wake-up from another thread,
// timers in deadline order, and watches and timers ended by callbacks.
#include "event_loop.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "descriptor_pair.h"

namespace {

using namespace std::chrono_literals;
using tablekit_test::Fd;
using tablekit_test::FdPair;
using tablekit_test::make_pipe;
using Clock = EventLoop::Clock;

// An open loop whose wake-ups end its run.
class LoopRig {
  public:
    LoopRig() {
        if (!m_loop.open([this](Clock::time_point) { on_wake(); })) {
            throw std::runtime_error("cannot open an event loop");
        }
    }
    EventLoop &loop() { return m_loop; }
    // Runs until a wake-up, or until finish().
    void run() {
        m_loop.run([this] { return m_finished; });
    }
    void finish() { m_finished = true; }
    int wake_ups() const { return m_wake_ups; }
    std::thread::id woken_on() const { return m_woken_on; }

  private:
    void on_wake() {
        ++m_wake_ups;
        m_woken_on = std::this_thread::get_id();
        m_finished = true;
    }

    EventLoop m_loop;
    bool m_finished = false;
    int m_wake_ups = 0;
    std::thread::id m_woken_on;
};

void write_byte(const Fd &fd) { ASSERT_EQ(write(fd.get(), "x", 1), 1); }

struct ReadyCase {
    const char *name;
    std::uint32_t interest;
    void (*act)(FdPair &pipe);  // on a pipe whose read end is watched
    std::uint32_t expected;     // among the events reported
};

const ReadyCase READY_CASES[] = {
    {"written", EPOLLIN, [](FdPair &pipe) { write_byte(pipe.second); }, EPOLLIN},
    {"writer closed, asked for input", EPOLLIN, [](FdPair &pipe) { pipe.second.reset(); },
     EPOLLHUP},
    {"writer closed, asked for nothing", 0, [](FdPair &pipe) { pipe.second.reset(); }, EPOLLHUP},
};

TEST(EventLoopReady, CallsTheWatchWithTheEventsThatCame) {
    for (const ReadyCase &ready : READY_CASES) {
        LoopRig rig;
        FdPair pipe = make_pipe();
        std::uint32_t got = 0;
        rig.loop().watch(pipe.first.get(), ready.interest,
                         [&](std::uint32_t events, Clock::time_point) {
                             got = events;
                             rig.finish();
                         });
        ready.act(pipe);
        rig.run();
        EXPECT_NE(got & ready.expected, 0u) << ready.name << ": got events " << got;
    }
}

TEST(EventLoopReady, ModifiedInterestTakesEffect) {
    LoopRig rig;
    FdPair pipe = make_pipe();
    std::vector<std::string> calls;
    const EventLoop::WatchId watch =
        rig.loop().watch(pipe.second.get(), 0, [&](std::uint32_t events, Clock::time_point) {
            calls.push_back((events & EPOLLOUT) != 0 ? "writable" : "other");
            rig.finish();
        });
    ASSERT_NE(watch, 0u);
    ASSERT_TRUE(rig.loop().modify(watch, EPOLLOUT));
    ASSERT_TRUE(rig.loop().modify(watch, EPOLLOUT));  // unchanged: nothing to do
    rig.run();
    EXPECT_EQ(calls, std::vector<std::string>{"writable"});
}

TEST(EventLoopReady, AFailedWatchReturnsNoId) {
    LoopRig rig;
    Fd closed = std::move(make_pipe().first);
    const int number = closed.get();
    closed.reset();
    EXPECT_EQ(rig.loop().watch(number, EPOLLIN, [](std::uint32_t, Clock::time_point) {}), 0u);
}

// Removed in its callback, a watch on a socket that stays readable is not
// called again: the wake-up it asks for comes in the next turn, with the
// socket still ready.
TEST(EventLoopRemove, AWatchRemovedInItsOwnCallbackIsNotCalledAgain) {
    LoopRig rig;
    FdPair pipe = make_pipe();
    write_byte(pipe.second);
    int calls = 0;
    EventLoop::WatchId watch = 0;
    watch = rig.loop().watch(pipe.first.get(), EPOLLIN, [&](std::uint32_t, Clock::time_point) {
        ++calls;
        rig.loop().remove(watch);
        rig.loop().wake();
    });
    rig.run();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(rig.wake_ups(), 1);
}

// Two pipes ready in one turn: whichever is called first removes the other,
// closes it and watches a new pipe, whose read end gets the closed one's
// number. The other's event of that turn reaches neither.
TEST(EventLoopRemove, AWatchRemovedEarlierInTheTurnIsNotCalled) {
    LoopRig rig;
    FdPair pipes[2] = {make_pipe(), make_pipe()};
    EventLoop::WatchId watches[2] = {0, 0};
    FdPair replacement;
    std::vector<std::string> calls;
    for (int i = 0; i < 2; ++i) {
        write_byte(pipes[i].second);
        watches[i] = rig.loop().watch(
            pipes[i].first.get(), EPOLLIN, [&, i](std::uint32_t, Clock::time_point) {
                calls.push_back("pipe " + std::to_string(i));
                const int other = 1 - i;
                const int number = pipes[other].first.get();
                rig.loop().remove(watches[other]);
                pipes[other].first.reset();
                replacement = make_pipe();
                ASSERT_EQ(replacement.first.get(), number);
                rig.loop().watch(
                    replacement.first.get(), EPOLLIN,
                    [&](std::uint32_t, Clock::time_point) { calls.push_back("replacement"); });
                rig.loop().remove(watches[i]);
                rig.loop().wake();
            });
    }
    rig.run();
    ASSERT_EQ(calls.size(), 1u) << calls.back();
}

TEST(EventLoopWake, AWakeFromAnotherThreadRunsOnTheLoopsThread) {
    LoopRig rig;
    std::thread waker([&rig] { rig.loop().wake(); });
    rig.run();
    waker.join();
    EXPECT_EQ(rig.wake_ups(), 1);
    EXPECT_EQ(rig.woken_on(), std::this_thread::get_id());
}

TEST(EventLoopWake, WakeUpsBeforeTheTurnAreCalledBackOnce) {
    LoopRig rig;
    for (int i = 0; i < 3; ++i) {
        rig.loop().wake();
    }
    rig.run();
    EXPECT_EQ(rig.wake_ups(), 1);
}

// Threads hand work over as fast as they can, each hand-off with its wake-up, so that wake-ups
// keep coming while the loop takes others: none may be lost, however they interleave, or the
// last hand-offs would never be taken.
TEST(EventLoopWake, NoHandOffIsLostWhileWakeUpsInterleave) {
    constexpr int THREADS = 4;
    constexpr int HAND_OFFS = 50000;
    EventLoop loop;
    std::mutex mutex;
    int handed = 0;  // guarded by mutex
    int taken = 0;   // the loop's thread alone
    ASSERT_TRUE(loop.open([&](Clock::time_point) {
        std::lock_guard<std::mutex> guard(mutex);
        taken = handed;
    }));
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < HAND_OFFS; ++i) {
                {
                    std::lock_guard<std::mutex> guard(mutex);
                    ++handed;
                }
                loop.wake();
            }
        });
    }
    // A lost wake-up leaves the loop asleep: a timer of its own ends the wait for it.
    bool given_up = false;
    loop.add_timer(Clock::now() + 20s, [&](Clock::time_point) { given_up = true; });
    loop.run([&] { return given_up || taken == THREADS * HAND_OFFS; });
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(taken, THREADS * HAND_OFFS) << "the last hand-offs were never taken";
}

TEST(EventLoopTimers, FireInDeadlineOrderThenInOrderOfAdding) {
    LoopRig rig;
    const Clock::time_point start = Clock::now();
    struct Timed {
        const char *name;
        Clock::duration after;
    };
    const Timed timers[] = {
        {"30ms", 30ms}, {"10ms", 10ms}, {"past", -5ms}, {"20ms a", 20ms}, {"20ms b", 20ms}};
    std::vector<std::string> fired;
    for (const Timed &timer : timers) {
        rig.loop().add_timer(start + timer.after, [&, name = timer.name](Clock::time_point now) {
            EXPECT_GE(now, start + timer.after) << name << " fired early";
            fired.push_back(name);
            if (fired.size() == std::size(timers)) {
                rig.finish();
            }
        });
    }
    rig.run();
    EXPECT_EQ(fired, (std::vector<std::string>{"past", "10ms", "20ms a", "20ms b", "30ms"}));
}

TEST(EventLoopTimers, ACancelledTimerDoesNotFire) {
    LoopRig rig;
    const Clock::time_point start = Clock::now();
    std::vector<std::string> fired;
    EventLoop::TimerId later;
    // Both due in the same turn: the first cancels the second.
    rig.loop().add_timer(start, [&](Clock::time_point) {
        fired.push_back("first");
        rig.loop().cancel(later);
    });
    later = rig.loop().add_timer(start,
                                 [&](Clock::time_point) { fired.push_back("cancelled in turn"); });
    const EventLoop::TimerId before = rig.loop().add_timer(
        start + 5ms, [&](Clock::time_point) { fired.push_back("cancelled before"); });
    rig.loop().cancel(before);
    rig.loop().add_timer(start + 10ms, [&](Clock::time_point) {
        fired.push_back("last");
        rig.finish();
    });
    rig.loop().cancel(EventLoop::TimerId());  // names none: nothing happens
    rig.run();
    EXPECT_EQ(fired, (std::vector<std::string>{"first", "last"}));
}

// A timer that re-arms itself for a past deadline fires once a turn, so the
// wake-up that ends the run still gets its turn.
TEST(EventLoopTimers, ATimerRearmedForThePastLetsTheLoopGoOn) {
    LoopRig rig;
    int fired = 0;
    std::function<void(Clock::time_point)> again = [&](Clock::time_point now) {
        ++fired;
        rig.loop().add_timer(now - 1ms, again);
    };
    rig.loop().add_timer(Clock::now(), again);
    rig.loop().wake();
    rig.run();
    EXPECT_EQ(rig.wake_ups(), 1);
    EXPECT_GE(fired, 1);
}

// The end of a turn comes after every ready watch and due timer of that turn,
// before finished() is asked, and once before the first wait.
TEST(EventLoopEndOfTurn, ComesAfterTheTurnsCallbacksAndBeforeTheFinishCheck) {
    EventLoop loop;
    std::vector<std::string> calls;
    ASSERT_TRUE(loop.open([&](Clock::time_point) { calls.push_back("wake"); }));
    FdPair first = make_pipe();
    FdPair second = make_pipe();
    for (FdPair *pipe : {&first, &second}) {
        loop.watch(pipe->first.get(), EPOLLIN, [&calls, pipe](std::uint32_t, Clock::time_point) {
            char byte;
            ASSERT_EQ(read(pipe->first.get(), &byte, 1), 1);
            calls.push_back("read");
        });
    }
    loop.add_timer(Clock::now(), [&](Clock::time_point) { calls.push_back("timer"); });
    write_byte(first.second);
    write_byte(second.second);
    loop.wake();
    int turns = 0;
    loop.run(
        [&] {
            calls.push_back("finished?");
            return turns == 2 || calls.size() > 20;
        },
        [&] {
            calls.push_back("end");
            ++turns;
        });
    // epoll reports the three ready descriptors in an order of its own.
    ASSERT_EQ(calls.size(), 8u);
    EXPECT_EQ((std::vector<std::string>(calls.begin(), calls.begin() + 2)),
              (std::vector<std::string>{"end", "finished?"}));
    std::vector<std::string> ready(calls.begin() + 2, calls.begin() + 5);
    std::sort(ready.begin(), ready.end());
    EXPECT_EQ(ready, (std::vector<std::string>{"read", "read", "wake"}));
    EXPECT_EQ((std::vector<std::string>(calls.begin() + 5, calls.end())),
              (std::vector<std::string>{"timer", "end", "finished?"}));
}

}  // namespace
