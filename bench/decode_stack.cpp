// decode_stack: the stack that MessageSerialization::decode needs for the longest line of each
// argument role. Each decode runs on a thread whose stack this program maps and paints; the
// bytes still painted after the thread ends were never touched, the rest were used. A thread
// that decodes nothing shows what the thread itself costs (its start and, since glibc places
// them on a stack given to it, its descriptor and thread-local storage); the figure of a decode
// is the difference. Prints one line per case: name, bytes touched, bytes over the idle thread.
#include <pthread.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "message_serialization.h"

namespace {

constexpr std::size_t STACK_SIZE = std::size_t{8} << 20;  // room for the old recursive matcher
constexpr unsigned char PAINT = 0xA5;

void *decode_line(void *argument) {
    const auto *line = static_cast<const std::string *>(argument);
    if (!line->empty()) {
        Message message;
        MessageSerialization::decode(*line, message);
    }
    return nullptr;
}

// Bytes of a painted stack that a thread decoding `line` touched; -1 when the thread cannot run.
long touched_by(const std::string &line) {
    void *stack = mmap(nullptr, STACK_SIZE, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (stack == MAP_FAILED) {
        return -1;
    }
    std::memset(stack, PAINT, STACK_SIZE);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, stack, STACK_SIZE);
    pthread_t thread;
    const int code =
        pthread_create(&thread, &attributes, decode_line, const_cast<std::string *>(&line));
    pthread_attr_destroy(&attributes);
    long touched = -1;
    if (code == 0) {
        pthread_join(thread, nullptr);
        // The stack grows down: the untouched bytes are those at the low end still painted.
        const auto *bytes = static_cast<const unsigned char *>(stack);
        std::size_t untouched = 0;
        while (untouched < STACK_SIZE && bytes[untouched] == PAINT) {
            ++untouched;
        }
        touched = static_cast<long>(STACK_SIZE - untouched);
    }
    munmap(stack, STACK_SIZE);
    return touched;
}

}  // namespace

int main() {
    struct Case {
        const char *name;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"no_decode", ""},
        {"short_get", "GET t1 k1\n"},
        {"value_1024", "PUSH " + std::string(1018, 'v') + "\n"},
        {"quoted_text_1024", "ERROR \"" + std::string(1015, ' ') + "\"\n"},
        {"username_1024", "LOGIN u" + std::string(1016, '_') + "\n"},
        {"table_and_key_1024",
         "SET t" + std::string(500, 'a') + " k" + std::string(516, '9') + "\n"},
    };
    long idle = 0;
    for (const Case &c : cases) {
        const long touched = touched_by(c.line);
        if (touched < 0) {
            std::perror("decode_stack");
            return 1;
        }
        if (c.line.empty()) {
            idle = touched;
        }
        std::printf("%s %ld %ld\n", c.name, touched, touched - idle);
    }
    return 0;
}
