/*
 * Builds the command line for a table_server child process, runs it until its first line of output
 * gives a port, and judges its log once it has ended. The log functions share one path:
 * is_log_time_at recognises a time, without_log_times strips it, and the whole-log and start-line
 * checks work on the stripped text. The destructor applies the whole-log check only when stop()
 * has not been called.
 */
#include "server_fixture.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <stdexcept>

namespace tablekit_test {
namespace {

ProcessOptions server_options(int stderr_fd, const std::vector<std::string> &environment) {
    ProcessOptions options;
    options.stderr_fd = stderr_fd;
    options.environment = environment;
    // Longer than any test keeps a server, shorter than CTest's limit for a
    // test, so a server that ignores SIGTERM fails the test as timed out.
    options.time_limit = std::chrono::seconds(90);
    return options;
}

}  // namespace

std::vector<std::string> server_command(const std::vector<std::string> &extra_arguments,
                                        int descriptor_limit) {
    std::vector<std::string> argv{program_path("table_server"), "-b", "127.0.0.1", "-p", "0"};
    argv.insert(argv.end(), extra_arguments.begin(), extra_arguments.end());
    // With a limit of 64 the result is /bin/sh -c "ulimit -n 64 && exec ..." followed by the
    // original command. The shell takes the program path as $0 and the rest as $@, so no argument
    // needs quoting. exec keeps the process ID, so the SIGTERM from stop() reaches the server and
    // not a shell.
    if (descriptor_limit > 0) {
        argv.insert(argv.begin(),
                    {"/bin/sh", "-c",
                     "ulimit -n " + std::to_string(descriptor_limit) + " && exec \"$0\" \"$@\""});
    }
    return argv;
}

bool is_log_time_at(const std::string &text, std::size_t at) {
    // Digits where the pattern has '9', the other bytes as they stand.
    static const std::string pattern = "9999-99-99T99:99:99.999Z ";
    // Keeps every index below in range; text that ends inside a time does not match.
    if (text.size() < at + pattern.size()) {
        return false;
    }
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char byte = text[at + i];
        if (pattern[i] == '9' ? byte < '0' || byte > '9' : byte != pattern[i]) {
            return false;
        }
    }
    return true;
}

std::string without_log_times(const std::string &err) {
    std::string out;
    for (std::size_t start = 0; start < err.size();) {
        // Without a final newline find() gives npos, and min() turns that into the last byte, so
        // end becomes err.size() and the loop ends.
        const std::size_t end = std::min(err.find('\n', start), err.size() - 1) + 1;
        const std::size_t from = is_log_time_at(err, start) ? start + LOG_TIME_BYTES : start;
        out.append(err, from, end - from);
        start = end;
    }
    return out;
}

bool is_clean_log(const std::string &err) {
    if (err.empty() || err.back() != '\n') {
        return false;
    }
    // The check above for a final newline matters here: without one, npos + 1 would wrap to 0 and
    // the scan would start over.
    for (std::size_t start = 0; start < err.size(); start = err.find('\n', start) + 1) {
        if (!is_log_time_at(err, start)) {
            return false;
        }
    }
    const std::string text = without_log_times(err);
    const std::string prefix = "table_server: ";
    const std::string last = prefix + "stopped\n";
    // The size test comes before the subtraction, which would wrap for a text shorter than the
    // stop line.
    if (text.rfind(prefix + "started on ", 0) != 0 || text.size() < last.size() ||
        text.compare(text.size() - last.size(), last.size(), last) != 0) {
        return false;
    }
    for (std::size_t start = 0; start < text.size(); start = text.find('\n', start) + 1) {
        if (text.compare(start, prefix.size(), prefix) != 0) {
            return false;
        }
    }
    return true;
}

std::string start_line(const std::string &err) {
    const std::string text = without_log_times(err);
    // Text without a newline gives an empty string, as npos + 1 is 0.
    return text.substr(0, text.find('\n') + 1);
}

long announced_cap(const std::string &err) {
    const std::string line = start_line(err);
    const std::string before = "; at most ";
    const std::size_t at = line.find(before);
    if (at == std::string::npos) {
        return -1;
    }
    std::size_t used = 0;
    const long cap = std::stol(line.substr(at + before.size()), &used);
    // For "; at most 100 connections", used is 3 and the 12 bytes after the digits must be "
    // connections".
    return line.compare(at + before.size() + used, 12, " connections") == 0 ? cap : -1;
}

ServerProcess::ServerProcess(const std::vector<std::string> &extra_arguments,
                             std::chrono::milliseconds startup_limit, int descriptor_limit,
                             int stderr_fd, const std::vector<std::string> &environment)
    : m_process(server_command(extra_arguments, descriptor_limit),
                server_options(stderr_fd, environment)) {
    if (!m_process.wait_for_output("\n", startup_limit)) {
        throw std::runtime_error("table_server did not announce its port; stderr: " +
                                 m_process.errors_so_far());
    }
    std::string line = m_process.output_so_far();
    line.erase(line.find('\n'));
    m_port = line.substr(line.rfind(':') + 1);
    if (m_port.empty() || m_port.find_first_not_of("0123456789") != std::string::npos) {
        throw std::runtime_error("table_server announced no port: " + line);
    }
}

ServerProcess::~ServerProcess() {
    if (m_stopped) {
        return;
    }
    ProcessResult result = stop();
    if (result.timed_out || !result.exited || result.exit_status != 0 ||
        !is_clean_log(result.err)) {
        ADD_FAILURE() << "table_server did not stop cleanly: status " << result.exit_status
                      << ", signal " << result.term_signal << ", stderr: " << result.err;
    }
}

ProcessResult ServerProcess::stop() {
    // Set first, so that the destructor leaves the result to the caller.
    m_stopped = true;
    m_process.send_signal(SIGTERM);
    return m_process.wait();
}

}  // namespace tablekit_test
