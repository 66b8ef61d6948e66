/*
 * Keeps the latest failure and signals only when its fault differs.
 */
#include "data/storage_health.h"

namespace kr {

void StorageHealth::set(std::exception_ptr failure)
{
    // Compared before the assignment, while fault() still reads the old failure.
    const bool changed = storageFaultOf(failure) != fault();
    _failure = std::move(failure);
    if (changed)
        Q_EMIT this->changed();
}

} // namespace kr
