// One chosen allocation that fails: the global allocation functions replaced, for the tests of
// what a run does when memory runs out in a given place. A test program has them once it calls
// fail_next_allocation_of.
#pragma once

#include <cstddef>

namespace vorl::test_memory {

/// The next allocation of exactly `size` bytes throws std::bad_alloc; 0 makes none fail.
void fail_next_allocation_of(size_t size);

/// True while the allocation chosen to fail has not been asked for yet.
bool allocation_failure_pending();

}  // namespace vorl::test_memory
