// Replaces the global allocation functions of a program so that it can count or fail allocations.
// The program defines allocation_hook(bytes, alignment), which returns plain_allocation(...) or
// throws; include this header in exactly one of its files. Sanitizer builds keep their own
// allocator, so this is meant for programs built without them.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

void* allocation_hook(std::size_t bytes, std::size_t alignment);

inline void* plain_allocation(std::size_t bytes, std::size_t alignment) {
    if (bytes == 0) bytes = 1;
    void* p = alignment <= alignof(std::max_align_t)
                  ? std::malloc(bytes)
                  : std::aligned_alloc(alignment, (bytes + alignment - 1) / alignment * alignment);
    if (!p) throw std::bad_alloc();
    return p;
}

void* operator new(std::size_t n) { return allocation_hook(n, 0); }
void* operator new[](std::size_t n) { return allocation_hook(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return allocation_hook(n, std::size_t(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocation_hook(n, std::size_t(a)); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
