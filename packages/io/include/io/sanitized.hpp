#pragma once
// Whether this build runs under AddressSanitizer or ThreadSanitizer: such a build is several
// times slower, holds freed memory aside and opens descriptors of its own while it reports.

namespace io {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
inline constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
inline constexpr bool kSanitized = false;
#endif

// The same, asked of the running process: code compiled without the sanitizer but run under
// its runtime (the address pass's test programs) learns it from the engine's own library.
bool sanitized_process();

}  // namespace io
