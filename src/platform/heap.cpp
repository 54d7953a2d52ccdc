/*
 * Asks glibc to return free heap memory; elsewhere does nothing.
 */
#include "platform/heap.hpp"

#include <malloc.h>

namespace vorn {

void release_free_heap() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

}  // namespace vorn
