// What the kernel reports about the server under load: its CPU time, its threads' context
// switches, its memory and its threads, read from /proc. Any thread may call it.
#pragma once

#include <cstdint>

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
