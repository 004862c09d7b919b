// Defines ZOR_TEST_SANITIZED in builds with AddressSanitizer or ThreadSanitizer (gcc or
// clang), for tests that cannot work there (allocation counters, address-space limits).
#ifndef ZOR_TESTS_SANITIZED_H
#define ZOR_TESTS_SANITIZED_H

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZOR_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZOR_TEST_SANITIZED 1
#endif
#endif

#endif
