#include "proc_sample.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The whole of a small /proc file, or "" when it cannot be read (a thread that just ended).
std::string read_file(const std::string &path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

// The number after "key" in a status file, or 0.
int64_t status_value(const std::string &status, const char *key) {
    size_t at = status.find(key);
    return at == std::string::npos
               ? 0
               : std::strtoll(status.c_str() + at + std::strlen(key), nullptr, 10);
}

// The fields of /proc/PID/stat from utime (14) on, as numbers: utime, stime, cutime, cstime, in
// clock ticks. utime and stime include the threads that have already ended, cutime and cstime
// the children the process has reaped. The command name (field 2) may hold spaces, so fields are
// counted from its closing parenthesis.
bool read_cpu_ticks(const std::string &dir, long long (&ticks)[4]) {
    std::string stat = read_file(dir + "/stat");
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) {
        return false;
    }
    const char *field = stat.c_str() + close_paren + 1;
    for (int i = 2; i < 13 && field != nullptr; ++i) {
        field = std::strchr(field + 1, ' ');
    }
    if (field == nullptr) {
        return false;
    }
    char *end = nullptr;
    for (long long &tick : ticks) {
        tick = std::strtoll(field, &end, 10);
        field = end;
    }
    return true;
}

double ticks_to_s(long long ticks) {
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int64_t context_switches(const std::string &dir) {
    int64_t total = 0;
    DIR *tasks = opendir((dir + "/task").c_str());
    if (tasks == nullptr) {
        return 0;
    }
    while (dirent *entry = readdir(tasks)) {
        if (entry->d_name[0] != '.') {
            std::string status = read_file(dir + "/task/" + entry->d_name + "/status");
            total += status_value(status, "\nvoluntary_ctxt_switches:") +
                     status_value(status, "\nnonvoluntary_ctxt_switches:");
        }
    }
    closedir(tasks);
    return total;
}

}  // namespace

bool sample_process(int pid, ProcSample &sample) {
    std::string dir = "/proc/" + std::to_string(pid);
    long long ticks[4];
    if (!read_cpu_ticks(dir, ticks)) {
        return false;
    }
    sample.cpu_s = ticks_to_s(ticks[0] + ticks[1]);
    std::string status = read_file(dir + "/status");
    sample.rss_kib = status_value(status, "\nVmRSS:");
    sample.hwm_kib = status_value(status, "\nVmHWM:");
    sample.threads = status_value(status, "\nThreads:");
    sample.context_switches = context_switches(dir);
    return true;
}

bool sample_processes(const std::vector<int> &pids, ProcSample &sample) {
    sample = ProcSample{};
    for (int pid : pids) {
        ProcSample one;
        if (!sample_process(pid, one)) {
            return false;
        }
        sample.cpu_s += one.cpu_s;
        sample.context_switches += one.context_switches;
        sample.rss_kib += one.rss_kib;
        sample.hwm_kib += one.hwm_kib;
        sample.threads += one.threads;
    }
    return true;
}

double tree_cpu_s(int pid) {
    std::string dir = "/proc/" + std::to_string(pid);
    long long ticks[4];
    if (!read_cpu_ticks(dir, ticks)) {
        return -1;
    }
    double total = ticks_to_s(ticks[0] + ticks[1] + ticks[2] + ticks[3]);
    // A child that ends between the two reads is missed once: its time is in neither its own
    // stat, already gone, nor its parent's, read before the reaping. Over a run's two samples
    // that is at most one short-lived backend.
    std::string children = read_file(dir + "/task/" + std::to_string(pid) + "/children");
    const char *at = children.c_str();
    char *end = nullptr;
    for (long child = std::strtol(at, &end, 10); end != at; child = std::strtol(at, &end, 10)) {
        at = end;
        double child_s = tree_cpu_s(static_cast<int>(child));
        if (child_s > 0) {
            total += child_s;
        }
    }
    return total;
}
