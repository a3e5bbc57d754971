// Whether this test executable was built with AddressSanitizer, for the few
// tests whose setting cannot coexist with it (an address-space limit of 0
// leaves the sanitizer's own allocator nothing to map), or with
// ThreadSanitizer (which defers the handlers of asynchronous signals).
#pragma once

#include <cstdlib>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define VUDTEST_HAVE_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define VUDTEST_HAVE_LSAN 1
#endif
#endif

namespace vudtest {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// The ASAN_OPTIONS a child needs when a library is preloaded into it: the
// sanitizer's runtime then no longer comes first in the library list and
// would refuse to start.  Empty when this process has no ASAN_OPTIONS.
inline std::string asanOptionsWithPreload() {
    const char *asan = std::getenv("ASAN_OPTIONS");
    if (asan == nullptr && !kAddressSanitizer)
        return "";
    std::string v = asan != nullptr ? asan : "";
    return (v.empty() ? "" : v + ":") + "verify_asan_link_order=0";
}

// Allocations made while one of these lives are never reported as leaks:
// for a test that leaves memory on purpose (an object whose threads could
// not be stopped keeps what they still use).
struct LeakCheckPause {
#ifdef VUDTEST_HAVE_LSAN
    LeakCheckPause() { __lsan_disable(); }
    ~LeakCheckPause() { __lsan_enable(); }
#else
    LeakCheckPause() {}
#endif
    LeakCheckPause(const LeakCheckPause &) = delete;
    LeakCheckPause &operator=(const LeakCheckPause &) = delete;
};

} // namespace vudtest
