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

// Fields 14 and 15 of /proc/PID/stat, utime and stime in clock ticks; they include the threads
// that have already ended. The command name (field 2) may hold spaces, so fields are counted
// from its closing parenthesis.
bool read_cpu(const std::string &dir, double &cpu_s) {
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
    long long user = std::strtoll(field, &end, 10);
    long long system = std::strtoll(end, nullptr, 10);
    cpu_s = static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
    return true;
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
    if (!read_cpu(dir, sample.cpu_s)) {
        return false;
    }
    std::string status = read_file(dir + "/status");
    sample.rss_kib = status_value(status, "\nVmRSS:");
    sample.hwm_kib = status_value(status, "\nVmHWM:");
    sample.threads = status_value(status, "\nThreads:");
    sample.context_switches = context_switches(dir);
    return true;
}
