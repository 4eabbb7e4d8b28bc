// proc_timer: times whole program runs, interleaved, and compares them pair by pair.
//
// Usage: proc_timer [-n ROUNDS] [-w WARMUP] NAME=COMMAND... [-- OURS:REFERENCE...]
//   NAME=COMMAND  a program to time; COMMAND is split at spaces into the program and its
//                 arguments (none of ours needs a quoted space)
//   OURS:REF      a pair to compare; the ratio is the median of OURS/REF taken round by round
//
// Every round runs each command once, in an order that rotates from round to round, so that no
// command always runs right after the same other one and slow phases of a noisy machine fall on
// all of them alike. Standard output and error of the children go to /dev/null; a child that
// exits with a status other than 0 stops the measurement with an error.
//
// Writes two Markdown tables on standard output: the medians, and the pairs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

struct Command {
    std::string name;
    std::vector<std::string> argv;
    std::vector<double> times_us;  // one per measured round
};

double now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Runs the command once with its output discarded; returns the wall time in µs, or -1.
double time_once(const Command &command, const posix_spawn_file_actions_t &actions) {
    std::vector<char *> argv;
    for (const std::string &arg : command.argv) {
        argv.push_back(const_cast<char *>(arg.c_str()));
    }
    argv.push_back(nullptr);
    double start = now_us();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    double elapsed = now_us() - start;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values.empty()
               ? 0
               : values[std::min(
                     values.size() - 1,
                     static_cast<size_t>(fraction * static_cast<double>(values.size())))];
}

const Command *find(const std::vector<Command> &commands, const std::string &name) {
    for (const Command &c : commands) {
        if (c.name == name) {
            return &c;
        }
    }
    return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
    int rounds = 200;
    int warmup = 10;
    int opt = 0;
    while ((opt = getopt(argc, argv, "+n:w:")) != -1) {
        if (opt == 'n') {
            rounds = std::atoi(optarg);
        } else if (opt == 'w') {
            warmup = std::atoi(optarg);
        } else {
            std::fprintf(stderr,
                         "Usage: proc_timer [-n ROUNDS] [-w WARMUP] NAME=COMMAND... [-- "
                         "OURS:REFERENCE...]\n");
            return 2;
        }
    }
    std::vector<Command> commands;
    std::vector<std::pair<std::string, std::string>> pairs;
    bool in_pairs = false;
    for (int i = optind; i < argc; ++i) {
        std::string arg = argv[i];
        size_t split = arg.find(in_pairs ? ':' : '=');
        if (!in_pairs && arg == "--") {
            in_pairs = true;
        } else if (split == std::string::npos) {
            std::fprintf(stderr, "proc_timer: bad argument %s\n", arg.c_str());
            return 2;
        } else if (in_pairs) {
            pairs.emplace_back(arg.substr(0, split), arg.substr(split + 1));
        } else {
            Command command;
            command.name = arg.substr(0, split);
            std::istringstream words(arg.substr(split + 1));
            for (std::string word; words >> word;) {
                command.argv.push_back(word);
            }
            commands.push_back(command);
        }
    }
    if (commands.empty() || rounds < 1) {
        std::fprintf(stderr, "proc_timer: nothing to time\n");
        return 2;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    for (int round = 0; round < warmup + rounds; ++round) {
        for (size_t k = 0; k < commands.size(); ++k) {
            Command &command = commands[(k + static_cast<size_t>(round)) % commands.size()];
            double t = time_once(command, actions);
            if (t < 0) {
                std::fprintf(stderr, "proc_timer: %s failed\n", command.name.c_str());
                return 1;
            }
            if (round >= warmup) {
                command.times_us.push_back(t);
            }
        }
    }
    posix_spawn_file_actions_destroy(&actions);

    std::printf("| program | median µs | p10 µs | p90 µs | runs |\n|---|---:|---:|---:|---:|\n");
    for (const Command &c : commands) {
        std::printf("| %s | %.0f | %.0f | %.0f | %zu |\n", c.name.c_str(), median(c.times_us),
                    percentile(c.times_us, 0.1), percentile(c.times_us, 0.9), c.times_us.size());
    }
    if (pairs.empty()) {
        return 0;
    }
    std::printf(
        "\n| ours | reference | ours median µs | reference median µs | ratio (median of per-round "
        "ratios) |\n"
        "|---|---|---:|---:|---:|\n");
    for (const auto &pair : pairs) {
        const Command *ours = find(commands, pair.first);
        const Command *reference = find(commands, pair.second);
        if (ours == nullptr || reference == nullptr) {
            std::fprintf(stderr, "proc_timer: unknown pair %s:%s\n", pair.first.c_str(),
                         pair.second.c_str());
            return 2;
        }
        std::vector<double> ratios;
        for (size_t r = 0; r < ours->times_us.size(); ++r) {
            ratios.push_back(ours->times_us[r] / reference->times_us[r]);
        }
        std::printf("| %s | %s | %.0f | %.0f | %.2f |\n", ours->name.c_str(),
                    reference->name.c_str(), median(ours->times_us), median(reference->times_us),
                    median(ratios));
    }
    return 0;
}
