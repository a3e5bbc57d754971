// Whether this test executable was built with AddressSanitizer, for the few
// tests whose setting cannot coexist with it (an address-space limit of 0
// leaves the sanitizer's own allocator nothing to map).
#pragma once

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

} // namespace vudtest
