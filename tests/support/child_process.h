// Runs a function of the test process in a forked child and captures what
// the child does: standard output, standard error and how it ended.
//
// Meant for code that ends the process (error reporters, checked wrappers,
// exit paths) and for code that changes process-wide state (signal handlers,
// alarms, descriptors 1 and 2) that a test must not leave behind.
//
// The child starts with standard input on /dev/null and standard output and
// standard error in anonymous files, so stdout is fully buffered there as it
// is in a program whose output goes to a file. The test process's streams are
// flushed before the fork so the child does not repeat their contents.
// GoogleTest assertions made inside the child do not reach the parent:
// the body shows its findings on standard output or through its exit status.
// The wait is bounded; a child that overruns is killed and reaped.
#pragma once

#include <chrono>
#include <functional>

#include "process_runner.h"

namespace tablekit_test {

// Exit status of a child whose body returned (the process "went on").
// The child flushes its streams and leaves with _exit, running no exit
// handlers, so this status is never produced by a call of exit() in the body.
constexpr int BODY_RETURNED_STATUS = 77;
// Exit status of a child whose body threw; the exception's text is on stderr.
constexpr int BODY_THREW_STATUS = 78;

// Forks, runs body in the child and waits for the child within time_limit.
// Throws std::runtime_error when the child cannot be started.
ProcessResult run_in_child(const std::function<void()> &body,
                           std::chrono::milliseconds time_limit = std::chrono::milliseconds(15000));

}  // namespace tablekit_test
