// Waiting for a state that no event announces: a count another thread keeps,
// a file's or a log's text, an answer of PostgreSQL.
#pragma once

#include <chrono>
#include <thread>

namespace tablekit_test {

// Looks at done() until it holds or limit has passed, with pause between
// looks (longer for a look that costs, such as a process); true when it held.
template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit,
                std::chrono::milliseconds pause = std::chrono::milliseconds(1)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(pause);
    }
    return true;
}

}  // namespace tablekit_test
