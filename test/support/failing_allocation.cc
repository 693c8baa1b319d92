// The replaced allocation functions allocate with malloc, and fail the one chosen allocation.
#include "failing_allocation.h"

#include <cstdlib>
#include <new>

namespace {
/// Size of the next allocation that is to fail, 0 for none.
size_t fail_allocation_of = 0;
}  // namespace

namespace vorl::test_memory {

void fail_next_allocation_of(size_t size) {
    fail_allocation_of = size;
}

bool allocation_failure_pending() {
    return fail_allocation_of != 0;
}

}  // namespace vorl::test_memory

// The compiler cannot tell that the replaced delete matches the replaced new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(size_t size) {
    if (fail_allocation_of != 0 && size == fail_allocation_of) {
        fail_allocation_of = 0;
        throw std::bad_alloc();
    }
    if (void *p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept {
    std::free(p);
}
void operator delete(void *p, size_t) noexcept {
    std::free(p);
}
