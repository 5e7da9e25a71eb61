// Allocation fault injection, for the one test program that includes it: the library's aligned
// allocations go through this posix_memalign, which counts them while g_alloc_count is not negative
// and fails the one numbered g_alloc_fail_at.
#ifndef OVIX_TESTS_SUPPORT_ALLOC_FAIL_H
#define OVIX_TESTS_SUPPORT_ALLOC_FAIL_H

#include <cerrno>
#include <cstddef>
#include <cstdlib>

namespace {
int g_alloc_count = -1;
int g_alloc_fail_at = -1;
}  // namespace

extern "C" int posix_memalign(void **memptr, size_t alignment, size_t size) noexcept {
    if (g_alloc_count >= 0 && g_alloc_count++ == g_alloc_fail_at)
        return ENOMEM;
    void *p = aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    if (!p)
        return ENOMEM;
    *memptr = p;
    return 0;
}

#endif
