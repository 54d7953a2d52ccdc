#pragma once

namespace vorn {

// Gives the pages the heap holds free back to the system. The allocator keeps what a thread
// freed for that thread's next allocations, so after a sync of thousands of files a resident
// process would hold megabytes of spent bookkeeping for as long as it runs. Only a hint.
void release_free_heap();

}  // namespace vorn
