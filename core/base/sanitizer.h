// Whether the code is built with AddressSanitizer. GCC says so with __SANITIZE_ADDRESS__;
// Clang (the ASan+UBSan build, the fuzzers) only through __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VZ_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VZ_ADDRESS_SANITIZER 1
#endif
#endif
