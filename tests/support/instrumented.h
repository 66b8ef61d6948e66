#pragma once

// Whether this build runs under AddressSanitizer: its shadow memory and
// quarantine make every step several times dearer, so a bound on how long
// honest work may take is wider there and a resident size says nothing.

namespace kr::test {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool instrumented = true;
#else
inline constexpr bool instrumented = false;
#endif
#else
inline constexpr bool instrumented = false;
#endif

} // namespace kr::test
