// The failure tests shared by the checked wrappers; internal to the library and
// not installed. Each returns the wrapped call's result when it succeeded and
// otherwise reports with the given message, which ends the process.
#pragma once

#include "sysutil.h"

namespace wrapper_checks {

// The common test: a negative result is a failure that set errno.
template <typename Result>
Result unless_negative(Result result, const char *msg) {
    if (result < 0) {
        errno_error(msg);
    }
    return result;
}

// A null pointer is a failure that set errno.
template <typename Pointer>
Pointer *unless_null(Pointer *result, const char *msg) {
    if (result == nullptr) {
        errno_error(msg);
    }
    return result;
}

}  // namespace wrapper_checks
