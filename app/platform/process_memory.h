#pragma once
// How the process's heap gives memory back to the system.

namespace kr {

// From now on a block of at least kLargeBlockBytes that the heap has no room
// for is mapped on its own and unmapped when freed, and the heap's free top
// is given back beyond that size. The C library would otherwise raise both
// bounds to the largest block freed so far: a station that rebuilds a large
// list's index at every change would then keep each freed copy in its heap,
// between the small blocks still in use, and grow over a shift. Call it
// once, first.
void returnLargeBlocksToSystem();

inline constexpr int kLargeBlockBytes = 128 * 1024;

} // namespace kr
