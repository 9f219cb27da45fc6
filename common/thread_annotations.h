// Clang's thread-safety attributes: they document which mutex guards what, and
// -Wthread-safety checks it at compile time. Other compilers ignore them.
#pragma once

#if defined(__clang__)
#define KESTRIN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KESTRIN_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KESTRIN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KESTRIN_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KESTRIN_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KESTRIN_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) KESTRIN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) KESTRIN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KESTRIN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) KESTRIN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) KESTRIN_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KESTRIN_THREAD_ANNOTATION(no_thread_safety_analysis)
