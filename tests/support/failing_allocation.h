// For test programs of their own that make one allocation fail: the next allocation of
// gFailingSize bytes throws std::bad_alloc (0: every allocation succeeds). Include in exactly one
// file of the program. Sanitizer builds keep their own allocator: there KRV_TRAPS_ALLOCATIONS is 0
// and the tests skip.
#pragma once

#include <cstddef>
#include <new>

#include "sanitized_allocator.h"

#define KRV_TRAPS_ALLOCATIONS (!KRV_SANITIZED_ALLOCATOR)

inline std::size_t gFailingSize = 0;

#if KRV_TRAPS_ALLOCATIONS
#include "replaced_new.h"

void* allocation_hook(std::size_t bytes, std::size_t alignment) {
    if (gFailingSize != 0 && bytes == gFailingSize) {
        gFailingSize = 0;
        throw std::bad_alloc();
    }
    return plain_allocation(bytes, alignment);
}
#endif
