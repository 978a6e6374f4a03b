// Which sanitizer a test program is built with, for the tests that fork while other threads of the
// program run: clang 14's AddressSanitizer holds none of its allocator's locks across a fork (a child
// forked while a parent thread was inside it can block in its first allocation), and ThreadSanitizer
// stops a child of a threaded parent that starts threads of its own. Such a test skips, or leaves out
// a part, under the one it cannot run under; scripts/test.sh runs it whole in the build without a
// sanitizer (the plain flavour, label fork).
#pragma once

#if defined(__has_feature)
#    if __has_feature(address_sanitizer)
#        define QUARRY_TEST_UNDER_ASAN 1
#    endif
#    if __has_feature(thread_sanitizer)
#        define QUARRY_TEST_UNDER_TSAN 1
#    endif
#endif
