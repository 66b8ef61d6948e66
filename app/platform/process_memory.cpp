#include "platform/process_memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kr {

void returnLargeBlocksToSystem()
{
#if defined(__GLIBC__)
    // Setting the bound at all keeps the library from moving it.
    mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
#endif
}

} // namespace kr
