// Lock contracts that clang's -Wthread-safety checks at compile time: which
// capability (mutex) guards a member, which a function needs held or takes.
// Under any other compiler every macro expands to nothing.
#pragma once

#if defined(__clang__)
#define TABLEKIT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TABLEKIT_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks of the given kind ("mutex").
#define CAPABILITY(x) TABLEKIT_THREAD_ANNOTATION(capability(x))
// On a class: an RAII object that holds a capability for its lifetime.
#define SCOPED_CAPABILITY TABLEKIT_THREAD_ANNOTATION(scoped_lockable)
// On a member: read only holding the capability (shared or exclusive),
// written only holding it exclusively.
#define GUARDED_BY(x) TABLEKIT_THREAD_ANNOTATION(guarded_by(x))
// On a lock member: taken before the named ones when both are held; clang
// checks the order under -Wthread-safety-beta.
#define ACQUIRED_BEFORE(...) TABLEKIT_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
// On a function: the caller holds these capabilities exclusively, and still
// holds them on return.
#define REQUIRES(...) TABLEKIT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// On a function: it takes these capabilities, which the caller did not hold
// and holds on return; with no argument, the object itself.
#define ACQUIRE(...) TABLEKIT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TABLEKIT_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// On a function: it gives up these capabilities, which the caller held.
#define RELEASE(...) TABLEKIT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TABLEKIT_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// On a function returning bool: it took the capabilities when it returned
// the first argument.
#define TRY_ACQUIRE(...) TABLEKIT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) \
    TABLEKIT_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
// On a function: the caller must not hold these capabilities (the function
// takes them, and none of them is recursive).
#define EXCLUDES(...) TABLEKIT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: its body is not analysed; its contract still binds callers.
// Each use says why the analysis cannot follow it.
#define NO_THREAD_SAFETY_ANALYSIS TABLEKIT_THREAD_ANNOTATION(no_thread_safety_analysis)
