// Whether a sanitizer brings its own allocator into this program. Tests that replace the global
// operator new must not do so then. GCC names the sanitizers with macros, clang through
// __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KRV_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KRV_SANITIZED_ALLOCATOR 1
#endif
#endif
#ifndef KRV_SANITIZED_ALLOCATOR
#define KRV_SANITIZED_ALLOCATOR 0
#endif
