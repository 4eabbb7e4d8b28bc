// Loaded with LD_PRELOAD into a program under test: while the file that the
// environment variable TABLEKIT_FAIL_SYNCS names exists, fsync and fdatasync
// fail with EIO and sync nothing, as on a disk that fails. A test creates the
// file once the program runs, so that its start still syncs.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

using SyncCall = int (*)(int);

bool syncs_fail() {
    const char *trigger = std::getenv("TABLEKIT_FAIL_SYNCS");
    return trigger != nullptr && access(trigger, F_OK) == 0;
}

int sync_or_fail(const char *name, int fd) {
    if (syncs_fail()) {
        errno = EIO;
        return -1;
    }
    const auto real = reinterpret_cast<SyncCall>(dlsym(RTLD_NEXT, name));
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd);
}

}  // namespace

extern "C" int fsync(int fd) { return sync_or_fail("fsync", fd); }
extern "C" int fdatasync(int fd) { return sync_or_fail("fdatasync", fd); }
