// What the kernel reports about the server under load: its CPU time, its threads' context
// switches, its memory and its threads, read from /proc. Any thread may call it.
#pragma once

#include <cstdint>
#include <vector>

struct ProcSample {
    double cpu_s = 0;              // user + system, of every thread that ever ran
    int64_t context_switches = 0;  // voluntary + involuntary, of the live threads
    int64_t rss_kib = 0;           // VmRSS
    int64_t hwm_kib = 0;           // VmHWM, the peak of VmRSS
    int64_t threads = 0;
};

// Reads /proc/PID/stat, /proc/PID/status and every /proc/PID/task/*/status. Returns false when
// the process is gone or /proc cannot be read.
bool sample_process(int pid, ProcSample &sample);

// The sum of sample_process over several processes (the front ends of one store). Returns false
// when any of them is gone.
bool sample_processes(const std::vector<int> &pids, ProcSample &sample);

// User + system CPU seconds of a process and all its descendants, the live ones and those it
// has reaped (PostgreSQL's postmaster and its backends). Returns a negative number when the
// process is gone.
double tree_cpu_s(int pid);
