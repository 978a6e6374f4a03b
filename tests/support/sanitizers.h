// Which sanitizer a test program is built with, as clang says it (__has_feature) and as gcc does
// (__SANITIZE_ADDRESS__, __SANITIZE_THREAD__; clang 14 defines neither): for the tests that fork while
// other threads of the program run (clang 14's AddressSanitizer holds none of its allocator's locks across
// a fork: a child forked while a parent thread was inside it can block in its first allocation; and
// ThreadSanitizer stops a child of a threaded parent that starts threads of its own), which skip, or
// leave out a part, under the one they cannot run under, and run whole in the build without a sanitizer
// (the plain flavour, label fork); and for a program that cannot replace what the sanitizer's runtime
// defines (the global allocation functions under ThreadSanitizer).
#pragma once

#if defined(__has_feature)
#    if __has_feature(address_sanitizer)
#        define QUARRY_TEST_UNDER_ASAN 1
#    endif
#    if __has_feature(thread_sanitizer)
#        define QUARRY_TEST_UNDER_TSAN 1
#    endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(QUARRY_TEST_UNDER_ASAN)
#    define QUARRY_TEST_UNDER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__) && !defined(QUARRY_TEST_UNDER_TSAN)
#    define QUARRY_TEST_UNDER_TSAN 1
#endif
